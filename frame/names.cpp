#include "frame/names.hpp"

namespace frame {
namespace {

FrameNames g_names;

}  // namespace

const FrameNames& names() noexcept { return g_names; }

int make_frame_names() noexcept
{
    // Those made by an earlier, failed execution are kept.
#define FRAME_NAME_MAKE(field, text)                                                 \
    if (!g_names.field && !(g_names.field = PyUnicode_InternFromString(text))) \
        return -1;
    FRAME_NAMES(FRAME_NAME_MAKE)
#undef FRAME_NAME_MAKE
    return 0;
}

}  // namespace frame
