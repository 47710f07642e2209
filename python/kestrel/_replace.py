"""Writing a database file whole and putting it in place under the lock the stores themselves take.

Every open store holds a flock(2) lock on its file: exclusive for a writer, shared for a reader. A builder
writes the new file under a temporary name beside the target (".NAME.building-PID") and, to put it in place,
takes the writer's lock (LOCK_EX | LOCK_NB) on the file at the target path on a new open file description, so
it conflicts with every store of every process, this one included. It holds the lock across the rename and
while it removes the journal of the replaced file, then lets go. A store that opened the old file keeps its
inode and never sees the new one; one that opens the path afterwards finds the new file.

The temporary files of a builder are removed on every exit path; those of a builder that died (its process is
gone) are removed by the next builder of the same target. A live builder's files are never touched.
"""
from __future__ import annotations

import errno
import fcntl
import os
import re
import time
from contextlib import contextmanager
from typing import Dict, Iterator, List, Optional, Sequence, Set

import kestrelLib


class DatabaseBusyError(RuntimeError):
    """The target is open in a store (a reader or a writer, in another process or this one)."""


def busy_message(path: str) -> str:
    return (f"cannot replace {path}: another process (or this one) has {path} open for reading or writing; "
            "close it (stop the server, wait for the add or update) and try again")


def temp_name(target: str, pid: Optional[int] = None) -> str:
    """The builder's temporary file for `target`, beside it so that the rename stays on one file system."""
    d, base = os.path.split(target)
    return os.path.join(d, f".{base}.building-{os.getpid() if pid is None else pid}")


def journals(path: str) -> List[str]:
    return [path + "-journal"]


def remove_quietly(paths: Sequence[str]) -> None:
    """Removes each path that exists (a link is removed, never followed)."""
    for p in paths:
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass


def temp_files(tmp: str) -> List[str]:
    """The builder's temporary file, its journal, and the store's own new-file names beside it."""
    d, base = os.path.split(tmp)
    try:
        extra = [os.path.join(d, n) for n in os.listdir(d or ".") if n.startswith(base + ".kestrel-new-")]
    except OSError:
        extra = []
    return [tmp] + journals(tmp) + extra


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's process: alive
        return True
    return True


def remove_dead_leftovers(target: str) -> List[str]:
    """Removes the temporary files (and their journals) that builders of `target` left when they died;
    returns the paths removed."""
    d, base = os.path.split(target)
    # the store writes a new file as "<name>.kestrel-new-XXXXXXXX" until its first commit renames it
    pattern = re.compile(r"\." + re.escape(base) + r"\.building-(\d+)(?:\.kestrel-new-\w+)?(?:-journal)?")
    removed = []
    try:
        names = os.listdir(d or ".")
    except OSError:
        return removed
    for name in names:
        m = pattern.fullmatch(name)
        if m is None:
            continue
        pid = int(m.group(1))
        if pid == os.getpid() or _alive(pid):
            continue
        p = os.path.join(d, name)
        try:
            os.unlink(p)
            removed.append(p)
        except FileNotFoundError:
            pass
    return removed


def resolve_target(path: str) -> str:
    """The absolute path the file is written at: through symbolic links to the file they name, so that the
    rename replaces the database rather than the link, and the journal beside the real file is the one found."""
    return os.path.realpath(os.path.abspath(path))


def same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def _flock_waiting(fd: int, deadline: float) -> None:
    """LOCK_EX | LOCK_NB, retried with short sleeps until `deadline` (time.monotonic); BlockingIOError after."""
    nap = 0.001
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            left = deadline - time.monotonic()
            if left <= 0:
                raise
            time.sleep(min(nap, left))
            nap = min(nap * 2, 0.02)


def _lock(path: str) -> Optional[int]:
    """A descriptor holding the exclusive lock of the file now at `path`; None when there is no file. Waits up
    to this thread's busy timeout (kestrel's `timeout=`) while a store has it open, then raises
    DatabaseBusyError."""
    deadline = time.monotonic() + kestrelLib._busy_timeout()
    for _ in range(100):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            return None
        try:
            _flock_waiting(fd, deadline)
        except BlockingIOError:
            os.close(fd)
            raise DatabaseBusyError(busy_message(path)) from None
        except BaseException:
            os.close(fd)
            raise
        # The file may have been replaced between the open and the lock: the lock must be on the file that is
        # at the path now.
        try:
            st = os.stat(path)
            held = os.fstat(fd)
            if (st.st_dev, st.st_ino) == (held.st_dev, held.st_ino):
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)
    raise DatabaseBusyError(f"cannot lock {path}: it keeps being replaced by another process")


def check_free(path: str) -> None:
    """Refuses now, before any work, when a store has `path` open (the lock is taken again at the rename)."""
    fd = _lock(path)
    if fd is not None:
        os.close(fd)


@contextmanager
def locked(paths: Sequence[str]) -> Iterator[Set[str]]:
    """Holds the writer's lock on every existing file of `paths` (all or none); yields the paths locked, to be
    given to `install` as held."""
    fds: Dict[str, int] = {}
    try:
        for p in paths:
            fd = _lock(p)
            if fd is not None:
                fds[p] = fd
        yield set(fds)
    finally:
        for fd in fds.values():
            os.close(fd)


def _sync_folder(path: str) -> None:
    try:
        fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _link_new(tmp: str, target: str) -> None:
    """Puts `tmp` at `target` only if nothing is there (FileExistsError otherwise)."""
    try:
        os.link(tmp, target)
    except FileExistsError:
        raise
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK, errno.ENOSYS):
            raise
        # No hard links on this file system: a plain rename, checked just before.
        if os.path.lexists(target):
            raise FileExistsError(errno.EEXIST, "File exists", target) from None
        os.rename(tmp, target)
        return
    os.unlink(tmp)


def exists_message(target: str, flag: str = "") -> str:
    return f"{target} already exists; {flag or 'pass overwrite=True (--force on the command line)'} to replace it"


def install(tmp: str, target: str, overwrite: bool, flag: str = "", held: bool = False,
            also: Sequence[str] = ()) -> None:
    """Moves the finished file `tmp` to `target`. An existing target is replaced only with `overwrite`, and
    only while no store has it open: its lock is held across the rename and the removal of its journal (a
    journal of the replaced file must never be applied to the new one). The new file is locked too until its
    place is clean, so that no writer of it starts a journal that the removal would take. held: the caller
    holds the lock of the file at `target` already (see `locked`). also: further paths the old file was known
    by (a link to it), whose journals go too."""
    old_journals = list(dict.fromkeys(journals(target) + [j for p in also for j in journals(p)]))
    new_fd = _lock(tmp)
    if new_fd is None:
        raise FileNotFoundError(f"the new database {tmp} is gone before it was put in place")
    try:
        if held:
            os.replace(tmp, target)
            remove_quietly(old_journals)
            _sync_folder(target)
            return
        for _ in range(100):
            fd = _lock(target)
            if fd is None:
                try:
                    _link_new(tmp, target)
                except FileExistsError:
                    if not overwrite:
                        raise FileExistsError(exists_message(target, flag)) from None
                    continue  # a file appeared meanwhile: lock it
                remove_quietly(old_journals)
                _sync_folder(target)
                return
            try:
                if not overwrite:
                    raise FileExistsError(exists_message(target, flag))
                os.replace(tmp, target)
                remove_quietly(old_journals)
                _sync_folder(target)
                return
            finally:
                os.close(fd)
        raise DatabaseBusyError(f"cannot put the new file at {target}: it keeps being replaced by another process")
    finally:
        os.close(new_fd)
