"""Small loopback hierarchies of knotd servers for resolver tests: a port free on
every address of a block, and one knotd configuration per address."""
import pathlib
import socket


def pick_port(addr, hosts):
    """A port free for UDP and TCP on addr(h) for every h of hosts."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((addr(hosts[0]), 0))
            port = s.getsockname()[1]
        ok = True
        for h in hosts:
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                with socket.socket(socket.AF_INET, kind) as t:
                    try:
                        t.bind((addr(h), port))
                    except OSError:
                        ok = False
        if ok:
            return port
    raise RuntimeError("no port free on every address")


def file_of(directory, name):
    return pathlib.Path(directory) / ((name.rstrip(".") or "root") + ".zone")


def knot_conf(directory, address, port, zonelist):
    """knotd serving the zones of zonelist ((name, text) pairs) from directory."""
    lines = ["server:", f"    listen: {address}@{port}", f"    rundir: {directory}",
             "log:", "  - target: stderr", "    any: info",
             "database:", f"    storage: {directory}",
             "template:", "  - id: default", f"    storage: {directory}",
             "    zonefile-sync: -1", "zone:"]
    for name, _ in zonelist:
        lines += [f"  - domain: {name}", f"    file: {file_of(directory, name)}"]
    return "\n".join(lines) + "\n"
