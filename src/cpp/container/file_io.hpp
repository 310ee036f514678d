#pragma once
// Source descriptors and the exact write shared by every file writer.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "common/failure.hpp"
#include "common/file_descriptor.hpp"

namespace orvatensors {

// Source files opened read-only, once each however many tensors they serve.
class source_files {
public:
    // The descriptor of `name`, opened on first use; throws
    // "<name>: failed to open tensor source file".
    int get(const std::string& name);

private:
    std::unordered_map<std::string, unique_fd> open_;
};

// The same, for the threads of one call: a descriptor, once open, stays open
// and in place until the table goes.
class shared_source_files {
public:
    int get(const std::string& name) {
        std::lock_guard lock(mutex_);
        return files_.get(name);
    }
    void close_all() {
        std::lock_guard lock(mutex_);
        files_ = source_files{};
    }

private:
    std::mutex mutex_;
    source_files files_;
};

// The device and inode of an existing path.
struct file_identity {
    dev_t device;
    ino_t inode;
    bool operator==(const file_identity&) const = default;
};
std::optional<file_identity> identify_file(const std::string& path);

// Refuses, before the output is created or truncated, an output path that
// names the same file as the source of any job: truncating it would destroy
// the bytes still to be copied. Sources that cannot be looked up are left to
// fail when they are opened.
template <class Jobs>
void refuse_output_among_sources(const std::string& output, const Jobs& jobs) {
    const std::optional<file_identity> out = identify_file(output);
    if (!out) return;
    std::unordered_set<std::string_view> checked;
    for (const auto& job : jobs) {
        if (!checked.insert(job.src_filename).second) continue;
        if (identify_file(job.src_filename) == out)
            fail(printable_path(output) + ": output file is also the tensor source " +
                 printable_path(job.src_filename));
    }
}

// Writes all n bytes at the descriptor's position or throws
// "<label>: failed to write DIDIRE file".
void write_all(int fd, const void* data, std::uint64_t n, std::string_view label);

}  // namespace orvatensors
