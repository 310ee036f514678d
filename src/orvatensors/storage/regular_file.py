"""Files opened for reading only when they are regular files: a FIFO named
where a file is expected would block the reader forever, and a device or a
directory is no file of tensors either."""
from __future__ import annotations

import errno
import fcntl
import io
import os
import stat

_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device",
          stat.S_IFDIR: "a directory", stat.S_IFSOCK: "a socket"}


def _open_nonblocking(path: str, flags: int) -> int:
    # Without O_NONBLOCK the open of a FIFO waits for a writer. The number is
    # stored by C code before an interrupt can land (one raised right after
    # os.open returned would drop it), and the file object owns it from the
    # return on.
    opened: list[int] = []
    try:
        opened.extend(map(os.open, (path,), (flags | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,)))
        return opened[0]
    except BaseException:
        for fd in opened:
            os.close(fd)
        raise


def open_regular(path: str | os.PathLike[str], buffering: int = -1) -> io.BufferedReader | io.FileIO:
    """path opened for reading in binary mode (buffering as open() takes it:
    0 gives the raw file), refused with an OSError that names the path and
    what it is unless it is a regular file; nothing is read before the check."""
    file = open(path, "rb", buffering=buffering, opener=_open_nonblocking)
    try:
        fd = file.fileno()
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = _KINDS.get(stat.S_IFMT(mode), "an unknown kind of file")
            error = IsADirectoryError if stat.S_ISDIR(mode) else OSError
            raise error(errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL, f"{kind}, not a regular file",
                        os.fspath(path))
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    except BaseException:
        file.close()
        raise
    return file
