#include "frame/running.hpp"

namespace frame {

Running g_running;

}  // namespace frame
