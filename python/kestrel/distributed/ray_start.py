"""Starting a Ray instance on this machine, or joining a cluster, whose workers import this kestrel."""
from __future__ import annotations

import os
from typing import Any, Optional


def _ray():
    try:
        import ray
    except ImportError:
        raise ImportError("kestrel.distributed needs Ray: pip install -r requirements.txt (ray)") from None
    return ray


def worker_pythonpath() -> str:
    """PYTHONPATH for Ray's worker processes: the folders this process imports kestrel and kestrelLib from
    (a development tree is not installed, and Ray does not pass the driver's sys.path on), then the caller's."""
    import kestrelLib

    import kestrel

    here = os.path.dirname(os.path.dirname(os.path.abspath(kestrel.__file__)))  # the folder holding kestrel/
    parts = [here, os.path.dirname(os.path.abspath(kestrelLib.__file__))]
    parts += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return os.pathsep.join(dict.fromkeys(parts))


LOOPBACK = "127.0.0.1"


def start_local(num_cpus: Optional[int] = None, **init_options: Any) -> bool:
    """Starts a Ray instance on this machine (no dashboard) whose workers import this kestrel; does nothing when
    this process is already connected to Ray. True when it started one.

    The instance is for this machine only: its GCS, raylet, object manager, agents and workers listen on
    127.0.0.1, so nothing on the network can reach it (Ray's processes run whatever a caller sends them).
    A cluster spanning machines is joined only through an explicit address (`connect`)."""
    ray = _ray()
    if ray.is_initialized():
        return False
    env = {"PYTHONPATH": worker_pythonpath()}
    options = dict(address="local", num_cpus=num_cpus, include_dashboard=False, dashboard_host=LOOPBACK,
                   _node_ip_address=LOOPBACK, log_to_driver=False, runtime_env={"env_vars": env},
                   logging_level="WARNING")
    options.update(init_options)
    with _loopback_node(ray):
        ray.init(**options)
    node_ip = ray.util.get_node_ip_address()
    if options.get("_node_ip_address") == LOOPBACK and not _is_loopback_address(node_ip):
        ray.shutdown()
        raise RuntimeError(f"the local Ray instance came up on {node_ip}, not on 127.0.0.1; this version of Ray "
                           f"({getattr(ray, '__version__', '?')}) does not keep a local instance on loopback")
    return True


class _loopback_node:
    """While entered, Ray keeps a loopback node address as it is. Ray replaces 127.0.0.1 by the machine's
    outward address so that other machines can reach a node, except where it runs single-machine instances
    (its switch ENABLE_RAY_CLUSTER, set from RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER when Ray is imported and read
    at each look-up); a local instance of ours is such an instance."""

    def __init__(self, ray: Any):
        self.constants = getattr(getattr(ray, "_private", None), "ray_constants", None)
        self.saved = getattr(self.constants, "ENABLE_RAY_CLUSTER", None)

    def __enter__(self) -> None:
        if self.saved is not None:
            self.constants.ENABLE_RAY_CLUSTER = False

    def __exit__(self, *exc: Any) -> None:
        if self.saved is not None:
            self.constants.ENABLE_RAY_CLUSTER = self.saved


def _is_loopback_address(host: str) -> bool:
    import ipaddress

    try:
        ip = ipaddress.ip_address(host.strip("[]"))
    except ValueError:
        return host == "localhost"
    mapped = getattr(ip, "ipv4_mapped", None)
    return (mapped or ip).is_loopback


def connect(address: str) -> bool:
    """Joins the Ray cluster at `address` ("local" starts one on this machine); does nothing when this process is
    already connected. True when it connected."""
    ray = _ray()
    if address == "local":
        return start_local()
    if ray.is_initialized():
        return False
    # Workers of a cluster look for kestrel in this process's folders first (a shared file system, a
    # development tree), then where their node's own PYTHONPATH says.
    env = {"PYTHONPATH": worker_pythonpath() + os.pathsep + "${PYTHONPATH}"}
    options: dict = dict(address=address, log_to_driver=False, logging_level="WARNING",
                         runtime_env={"env_vars": env})
    loopback = "://" not in address and _is_loopback_address(address.rsplit(":", 1)[0])
    if loopback:
        # an instance on this machine's loopback (one `start_local` made): this driver's node is 127.0.0.1 too,
        # or it would look for its raylet at the machine's outward address and wait for ever
        options["_node_ip_address"] = LOOPBACK
        with _loopback_node(ray):
            ray.init(**options)
    else:
        ray.init(**options)
    return True

