#pragma once
// A file opened for reading and registered with the direct-storage driver.
// The record is shared: the last holder (the Python object or a reader's
// worker) deregisters it and then closes the descriptor.
#include <memory>
#include <string>

#include "common/file_descriptor.hpp"
#include "gpu/ext_funcs.hpp"

namespace orvatensors {

class raw_gds_file_handle {
public:
    // Throws std::runtime_error when the open or the registration fails.
    raw_gds_file_handle(const std::string& path, bool o_direct, bool use_gpu);
    ~raw_gds_file_handle();
    raw_gds_file_handle(const raw_gds_file_handle&) = delete;
    raw_gds_file_handle& operator=(const raw_gds_file_handle&) = delete;

    int fd() const { return fd_.get(); }
    gds_handle cf_handle() const { return cf_handle_; }

private:
    unique_fd fd_;
    gds_handle cf_handle_ = nullptr;
    const ext_funcs* funcs_;
};

class gds_file_handle {
public:
    gds_file_handle(const std::string& path, bool o_direct, bool use_gpu)
        : handle_(std::make_shared<const raw_gds_file_handle>(path, o_direct, use_gpu)) {}

    const raw_gds_file_handle& raw() const { return *handle_; }

private:
    std::shared_ptr<const raw_gds_file_handle> handle_;
};

}  // namespace orvatensors
