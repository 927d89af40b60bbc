// Keeps the built modules loadable on glibc 2.31.
//
// The C++ runtime goes into each module statically (libstdc++.a and
// libgcc_eh.a), and the copies of those built for this machine's glibc
// refer to a few C-library entries that are newer than 2.31. Each is given
// here, hidden inside the module, so that the static link binds the
// runtime's references to these definitions instead of to the C library:
//
//   __libc_single_threaded (2.32)  read by libstdc++ to skip atomic reference
//                                  counts while a process has one thread;
//                                  always 0 here ("threads may exist"), so the
//                                  atomic operations are always used.
//   arc4random (2.36)              std::random_device's "arc4random" source
//                                  (libstdc++'s random.o comes in with the
//                                  string code); answered from getentropy (2.25).
//   _dl_find_object (2.35)         the unwinder's lookup of the unwind tables
//                                  of the object holding a code address;
//                                  answered by walking dl_iterate_phdr.
//   pthread_once, __pthread_key_create (2.34, where libpthread moved into
//                                  libc)  the unwinder's once-only set-up;
//                                  passed on to the 2.2.5 versions, which every
//                                  glibc has (in libpthread before 2.34, which
//                                  every Python process has loaded).
//
// link/glibc_floor_probe.cpp exercises each of them.

#include <cstdint>
#include <cstdlib>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#define CORVANE_HIDDEN __attribute__((visibility("hidden")))

namespace {
struct Search
{
    uintptr_t pc;
    dl_find_object *result;
};

int visit(dl_phdr_info *info, size_t, void *data) noexcept
{
    auto *search = static_cast<Search *>(data);
    uintptr_t low = UINTPTR_MAX, high = 0;
    bool inside = false;
    void *eh_frame = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            uintptr_t end = start + segment.p_memsz;
            low = start < low ? start : low;
            high = end > high ? end : high;
            inside = inside || (search->pc >= start && search->pc < end);
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            eh_frame = reinterpret_cast<void *>(start);
        }
    }
    if (!inside)
        return 0;
    *search->result = dl_find_object{};
    search->result->dlfo_map_start = reinterpret_cast<void *>(low);
    search->result->dlfo_map_end = reinterpret_cast<void *>(high);
    // No link map: dl_iterate_phdr does not give one, and the unwinder reads
    // only the unwind table (dlfo_eh_frame).
    search->result->dlfo_eh_frame = eh_frame;
    return 1;
}
}  // namespace

extern "C" {

CORVANE_HIDDEN char __libc_single_threaded = 0;

CORVANE_HIDDEN uint32_t arc4random() noexcept
{
    uint32_t value;
    // getentropy fails only for a bad buffer or a kernel without getrandom
    // (older than 3.17), where no random source of this kind exists.
    if (getentropy(&value, sizeof value) != 0)
        std::abort();
    return value;
}


CORVANE_HIDDEN int _dl_find_object(void *address, dl_find_object *result) noexcept
{
    Search search{reinterpret_cast<uintptr_t>(address), result};
    return dl_iterate_phdr(visit, &search) ? 0 : -1;
}

int corvane_pthread_once_2_2_5(pthread_once_t *, void (*)()) noexcept;
int corvane_pthread_key_create_2_2_5(pthread_key_t *, void (*)(void *)) noexcept;
__asm__(".symver corvane_pthread_once_2_2_5, pthread_once@GLIBC_2.2.5");
__asm__(".symver corvane_pthread_key_create_2_2_5, __pthread_key_create@GLIBC_2.2.5");

CORVANE_HIDDEN int pthread_once(pthread_once_t *once, void (*init)()) noexcept
{
    return corvane_pthread_once_2_2_5(once, init);
}

CORVANE_HIDDEN int __pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) noexcept
{
    return corvane_pthread_key_create_2_2_5(key, destructor);
}

}  // extern "C"
