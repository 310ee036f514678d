/*
 * Checks what the GPU and storage function tables hold and do when no vendor library is present.
 * The first tests use the fixed host table directly, comparing its slots and calling its functions
 * on ordinary memory. The last one runs the loader in a separate process and inspects the table it
 * fills, because loading changes state that other tests in this process would see.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gpu/ext_funcs.hpp"
#include "gpu/loader.hpp"

namespace orvatensors {
namespace {

TEST(HostFallbacks, HostTableHoldsExactlyTheFallbacks) {
    const ext_funcs& t = cpu_funcs;
    EXPECT_EQ(t.driver_open, &host_fallback::driver_open);
    EXPECT_EQ(t.handle_register, &host_fallback::handle_register);
    EXPECT_EQ(t.memcpy, &host_fallback::memcpy);
    EXPECT_EQ(t.memcpy_async, &host_fallback::memcpy_async);
    EXPECT_EQ(t.host_alloc, &host_fallback::host_alloc);
    EXPECT_EQ(t.set_device, &host_fallback::set_device);
    EXPECT_NE(t.numa_run_on_node, nullptr);
    // No host stand-in exists for the driver read, device memory or the device queries.
    EXPECT_EQ(t.read, nullptr);
    EXPECT_EQ(t.malloc, nullptr);
    EXPECT_EQ(t.free, nullptr);
    EXPECT_EQ(t.driver_get_version, nullptr);
    EXPECT_EQ(t.device_get_attribute, nullptr);
    EXPECT_EQ(t.import_external_memory, nullptr);
    EXPECT_EQ(t.external_memory_get_mapped_buffer, nullptr);
    EXPECT_EQ(t.destroy_external_memory, nullptr);
}

TEST(HostFallbacks, BehaveLikeHostMemory) {
    const ext_funcs& t = cpu_funcs;
    void* pinned = nullptr;
    ASSERT_EQ(t.host_alloc(&pinned, 10000, 0), 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pinned) % 4096, 0u);
    // Overlapping ranges copy as a memmove would.
    auto* bytes = static_cast<char*>(pinned);
    const std::string_view letters = "abcdefgh";
    std::copy(letters.begin(), letters.end(), bytes);
    // Source and destination share six bytes. A plain forward byte copy would smear the first
    // letter over the rest, while a correct overlapping copy turns abcdefgh into aabcdefg.
    EXPECT_EQ(t.memcpy(bytes + 1, bytes, 7, memcpy_kind::from_addresses), 0);
    EXPECT_EQ(std::string(bytes, 8), "aabcdefg");
    // A zero-length copy must succeed even with null pointers.
    EXPECT_EQ(t.memcpy(nullptr, nullptr, 0, memcpy_kind::host_to_device), 0);
    EXPECT_EQ(t.free_host(pinned), 0);

    gds_handle first = nullptr, second = nullptr;
    gds_file_descriptor descriptor{};
    EXPECT_EQ(t.handle_register(&first, &descriptor).err, 0);
    // Registering the same descriptor again must give a distinct handle, so that each can be
    // deregistered on its own.
    EXPECT_EQ(t.handle_register(&second, &descriptor).err, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    t.handle_deregister(first);
    t.handle_deregister(second);

    char text[4] = {'x', 'x', 'x', 'x'};
    // With length 0 the buffer must stay untouched, since there is no room even for a terminator.
    // With length 4 an empty string is written.
    EXPECT_EQ(t.device_get_pci_bus_id(text, 0, 0), 0);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(t.device_get_pci_bus_id(text, 4, 0), 0);
    EXPECT_EQ(text[0], '\0');
}

// The loader's state is process-wide, so it runs in a forked child whose
// exit code tells whether the fallback left the tables as they must be.
void load_without_libraries_and_check() {
    load_library_functions("");
    const ext_funcs& g = gpu_funcs;
    // Failures are gathered as text so that one run names each failed check. Expectation macros
    // would record them only in the child, where the parent test cannot see them.
    std::string wrong;
    auto check = [&](bool ok, const char* what) {
        if (!ok) wrong += std::string(what) + "; ";
    };
    check(!is_cuda_found() && !is_hip_found() && !is_cufile_found() && cufile_version() == 0, "flags");
    check(g.driver_open == &host_fallback::driver_open && g.handle_deregister == &host_fallback::handle_deregister,
          "storage fallback");
    check(g.read == nullptr, "read slot");
    check(g.memcpy == &host_fallback::memcpy && g.device_synchronize == &host_fallback::device_synchronize &&
              g.host_alloc == &host_fallback::host_alloc && g.free_host == &host_fallback::free_host &&
              g.device_get_pci_bus_id == &host_fallback::device_get_pci_bus_id &&
              g.set_device == &host_fallback::set_device,
          "GPU fallback");
    check(g.memcpy_async == nullptr && g.malloc == nullptr && g.free == nullptr && g.driver_get_version == nullptr &&
              g.device_get_attribute == nullptr && g.import_external_memory == nullptr,
          "slots without fallback");
    check(g.numa_run_on_node == cpu_funcs.numa_run_on_node || g.numa_run_on_node == nullptr, "numa slot");
    // Six bytes take in the terminator, which strcmp relies on.
    char source[6] = "bytes", target[6] = {};
    check(g.memcpy(target, source, 6, memcpy_kind::host_to_device) == 0 && std::strcmp(target, "bytes") == 0,
          "host copy");
    check(g.driver_open().err == 0, "driver open");
    if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
    std::fflush(stderr);
    // _Exit skips static destructors and exit handlers and need not flush streams, hence the flush
    // just before.
    std::_Exit(wrong.empty() ? 0 : 1);
}

TEST(LoaderDeathTest, WithoutLibrariesFallsBackToTheHost) {
    // No vendor library is on this process's search path.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary afresh for the child, so this process keeps its
    // own tables. The empty pattern matches whatever is printed, which leaves the exit code to
    // decide.
    EXPECT_EXIT(load_without_libraries_and_check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvatensors
