"""Whether files are in the page cache."""
from __future__ import annotations

import os

from orvatensors import cpp

# The share of the files' pages that makes them count as in the page cache:
# nearly all, since the host may take back a few pages just read.
CACHED_SHARE = 0.98


def in_page_cache(paths: list[str]) -> bool | None:
    """True when the page cache holds (nearly) every page of the files,
    False when it does not or a file cannot be opened, None where the
    kernel cannot tell. Asked without reading or faulting anything in."""
    cached = pages = 0
    for path in paths:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return False
        try:
            count = cpp.pages_in_cache_fd(fd, 0, os.fstat(fd).st_size)
        finally:
            os.close(fd)
        if count is None:
            return None
        cached, pages = cached + count[0], pages + count[1]
    return cached >= CACHED_SHARE * pages
