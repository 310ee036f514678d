"""The main job: inspect a tensor file through the native module.

    python -m orvatensors FILE [--header-length N]
"""
import argparse
import os
import sys

from orvatensors import cpp


def registered_entries():
    return [name for name in vars(cpp) if not name.startswith("__")]


def print_runtime_report():
    """Loads the GPU runtime and storage driver (host fallbacks where absent)
    and says what the module found."""
    cpp.load_library_functions()
    if cpp.is_cuda_found():
        runtime = "CUDA"
    elif cpp.is_hip_found():
        runtime = "HIP"
    else:
        runtime = "none (host fallback)"
    print(f"gpu runtime: {runtime}")
    if not cpp.is_cufile_found():
        driver = "none (host fallback)"
    elif cpp.is_hip_found():
        driver = "hipFile"
    else:
        version = cpp.cufile_version()
        known = f"{version // 1000}.{version % 1000 // 10}.{version % 10}" if version else "version unknown"
        driver = f"cuFile {known}"
    print(f"storage driver: {driver}")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m orvatensors", description=__doc__.splitlines()[0])
    parser.add_argument("file", help="the file to inspect")
    parser.add_argument("--header-length", type=int, default=0,
                        help="bytes before the payload region (default 0)")
    args = parser.parse_args(argv)
    print_runtime_report()

    entries = registered_entries()
    print(f"module entries ({len(entries)}): {', '.join(entries)}")

    fd = os.open(args.file, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        label = os.path.basename(args.file)
        crc = cpp.payload_crc32_fd(fd, label, args.header_length, size)
        sha = cpp.payload_sha256_fd(fd, label, args.header_length, size)
    except RuntimeError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    finally:
        os.close(fd)
    print(f"file: {args.file} ({size} bytes)")
    print(f"payload region: [{args.header_length}, {size})")
    print(f"payload crc32: {crc:08x}")
    print(f"payload sha256: {sha.hex()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
