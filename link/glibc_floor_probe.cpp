// Linked as the modules are (static C++ runtime, link/glibc_floor.cpp), and
// run by tests/py311/test_binary.py: a C++ exception thrown and caught
// across frames (the unwinder's table lookup and its once-only set-up),
// std::random_device's arc4random source, a call_once, and the atomic
// reference counts of a shared_ptr used from two threads. Prints "ok" and
// exits 0 when all of them work.

#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

[[gnu::noinline]] void fail_deep(int depth)
{
    if (depth == 0)
        throw std::runtime_error("thrown " + std::to_string(depth));
    fail_deep(depth - 1);
}

bool unwinds()
{
    try {
        fail_deep(8);
    } catch (const std::runtime_error &error) {
        return std::string(error.what()) == "thrown 0";
    }
    return false;
}

bool random_source()
{
    std::random_device source("arc4random");
    unsigned first = source(), differs = 0;
    for (int i = 0; i < 8; ++i)
        differs += source() != first;
    return differs > 0;
}

bool once_only()
{
    static std::once_flag flag;
    int calls = 0;
    for (int i = 0; i < 3; ++i)
        std::call_once(flag, [&] { ++calls; });
    return calls == 1;
}

bool shared_counts()
{
    auto shared = std::make_shared<int>(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([shared] {
            for (int i = 0; i < 100000; ++i) {
                std::shared_ptr<int> copy = shared;
                (void)copy;
            }
        });
    for (auto &thread : threads)
        thread.join();
    return shared.use_count() == 1;
}

}  // namespace

int main()
{
    struct Check
    {
        const char *name;
        bool (*run)();
    } checks[] = {{"unwinds", unwinds},
                  {"random_source", random_source},
                  {"once_only", once_only},
                  {"shared_counts", shared_counts}};
    int failed = 0;
    for (const Check &check : checks) {
        if (!check.run()) {
            std::printf("FAIL %s\n", check.name);
            ++failed;
        }
    }
    if (!failed)
        std::printf("ok\n");
    return failed ? 1 : 0;
}
