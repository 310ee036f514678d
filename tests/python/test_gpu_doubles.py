"""The storage-driver double that the direct reader's tests will stand on:
its registration and positioned reads, called as the module calls them."""
from gpu_doubles import run_with_doubles


def test_cufile_double_reads_at_positions(write_bytes, tmp_path):
    path = write_bytes(bytes(range(256)) * 16)
    log = tmp_path / "calls.log"
    proc = run_with_doubles(f"""
        import ctypes, os
        from gpu_doubles import double_library

        class status(ctypes.Structure):
            _fields_ = [("err", ctypes.c_int), ("driver_err", ctypes.c_int)]

        class handle_union(ctypes.Union):
            _fields_ = [("fd", ctypes.c_int), ("handle", ctypes.c_void_p)]

        class descriptor(ctypes.Structure):
            _fields_ = [("handle_type", ctypes.c_int), ("handle", handle_union), ("fs_ops", ctypes.c_void_p)]

        cufile = double_library("libcufile.so.0")
        lib = cufile.lib
        for name in ("cuFileHandleRegister", "cuFileBufRegister", "cuFileBufDeregister"):
            getattr(lib, name).restype = status
        lib.cuFileRead.restype = ctypes.c_ssize_t
        lib.cuFileRead.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_long]

        fd = os.open({str(path)!r}, os.O_RDONLY)
        handle = ctypes.c_void_p()
        assert lib.cuFileHandleRegister(ctypes.byref(handle), ctypes.byref(descriptor(1, handle_union(fd)))).err == 0
        assert lib.cuFileHandleRegister(ctypes.byref(handle), ctypes.byref(descriptor(2, handle_union(fd)))).err == 5001
        target = ctypes.create_string_buffer(64)
        assert lib.cuFileBufRegister(target, 64, 0).err == 0
        assert lib.cuFileBufRegister(target, 64, 0).err == 5003
        cufile.set("read_limit", 10)
        print(lib.cuFileRead(handle, target, 32, 300, 8), target.raw[8:18] == bytes(range(44, 54)))
        cufile.set("read_limit", 0)
        print(lib.cuFileRead(handle, target, 64, 4096 - 5, 0), lib.cuFileRead(handle, target, 64, 4096, 0))
        cufile.fail("cuFileRead", -5)
        print(lib.cuFileRead(handle, target, 1, 0, 0))
        lib.cuFileHandleDeregister(handle)
        assert lib.cuFileBufDeregister(target).err == 0
        assert lib.cuFileBufDeregister(target).err == 5002
        print(cufile.live("handles"), cufile.live("buffers"), cufile.calls("cuFileRead"))
        os.close(fd)
    """, "cufile", env={"ORVATENSORS_DOUBLE_LOG": str(log)})
    assert proc.stdout.split() == ["10", "True", "5", "0", "-5", "0", "0", "4"]
    reads = [line for line in log.read_text().splitlines() if line.startswith("cuFileRead")]
    assert reads[0].endswith("size=32 file_offset=300 buffer_offset=8 -> 10")
