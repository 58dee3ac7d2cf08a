#!/usr/bin/python3
"""A reference BitTorrent peer for the interop tests and the loopback benchmark.

Wraps Debian's python3-libtorrent (run it with /usr/bin/python3: the module
belongs to the system interpreter, not to whatever Python comes first on PATH).

Modes:
  make   writes deterministic pseudo-random data and a v1 .torrent for it, so
         the fixtures are generated when the tests run rather than checked in.
  seed   serves a torrent from data it has fully hash-checked first.
  leech  downloads a torrent, exits once every piece has passed its check.
  mesh   runs --count DHT nodes in one process, each on its own 127.0.0.x from
         --first, bootstrapped from each other (and from --bootstrap): the
         loopback DHT of the tests and benchmarks.

seed and leech talk only TCP to the addresses they are given and to the
torrent's own trackers (make --tracker puts them in): no local peer
discovery, UPnP, NAT-PMP or uTP, and no DHT unless --dht names loopback nodes
to bootstrap from (then the torrent is announced and looked up there). No
address outside 127.0.0.0/8 is ever used unless the torrent's trackers are
elsewhere. Protocol on stdout, one line each, flushed at once (stderr carries
diagnostics):
  ready PORT               listening on PORT, torrent checked and added
  peer HOST:PORT KIND SECONDS
                           a peer connected; KIND is rc4, header or plain,
                           how the connection is actually enciphered;
                           SECONDS since "ready"
  metadata SECONDS         (leech --magnet) the info dictionary arrived,
                           SECONDS after "ready"
  complete SECONDS BYTES   the leech holds every piece, SECONDS after "ready"
  error TEXT               something went wrong before exiting non-zero
  requests SECONDS OUTSTANDING PEERS
                           (leech --trace-requests) every interval: the
                           requests outstanding at all peers, and how many
                           peers are connected
  node HOST:PORT           (mesh) one DHT node listens there
  lookup SECONDS QUERIES PEERS
                           (mesh --lookup) the first node's get_peers lookup
                           ended after SECONDS, having sent QUERIES queries
                           and found PEERS peers
Both exit on their own at --time-limit (exit code 3 for a leech that did not
finish, 0 for a seed), whatever the peer on the other side does.
"""

import argparse
import os
import random
import signal
import sys
import time

EXIT_OK = 0
EXIT_ERROR = 2
EXIT_TIMEOUT = 3

CHUNK = 1 << 20

# in_enc_policy/out_enc_policy: 0 forced, 1 enabled, 2 disabled.
# allowed_enc_level: 1 plaintext (header only), 2 rc4, 3 both.
ENCRYPTION = {
    "plain": dict(in_enc_policy=2, out_enc_policy=2, allowed_enc_level=3, prefer_rc4=False),
    "rc4": dict(in_enc_policy=0, out_enc_policy=0, allowed_enc_level=2, prefer_rc4=True),
    "header": dict(in_enc_policy=0, out_enc_policy=0, allowed_enc_level=1, prefer_rc4=False),
    "enabled": dict(in_enc_policy=1, out_enc_policy=1, allowed_enc_level=3, prefer_rc4=False),
}


def say(*words):
    print(*words, flush=True)


def log(*words):
    print("lt_peer:", *words, file=sys.stderr, flush=True)


def fail(text):
    say("error", text)
    sys.exit(EXIT_ERROR)


def parse_endpoint(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    try:
        number = int(port)
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad port in {text!r}")
    if not 0 <= number <= 65535:
        raise argparse.ArgumentTypeError(f"bad port in {text!r}")
    return host.strip("[]"), number


def parse_file(text):
    """SIZE for a one-file torrent, RELATIVE/PATH=SIZE for a file of a multi-file one."""
    path, sep, size = text.rpartition("=")
    try:
        length = int(size, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad size in {text!r}")
    if length < 0:
        raise argparse.ArgumentTypeError(f"negative size in {text!r}")
    if sep:
        parts = path.replace("\\", "/").split("/")
        if not path or any(p in ("", ".", "..") for p in parts):
            raise argparse.ArgumentTypeError(f"bad relative path in {text!r}")
        return "/".join(parts), length
    return None, length


# --- make -------------------------------------------------------------------


def write_content(path, length, seed, label):
    # One generator per file, seeded by the file's own name: a file's bytes do
    # not depend on the files around it, and the same arguments always give
    # the same bytes.
    rng = random.Random(f"{seed}:{label}")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as out:
        left = length
        while left:
            step = min(CHUNK, left)
            out.write(rng.randbytes(step))
            left -= step


def make(args):
    import libtorrent as lt

    if not args.file:
        fail("make needs at least one --file")
    files = args.file
    multi = any(path is not None for path, _ in files)
    if multi and any(path is None for path, _ in files):
        fail("mix of one-file and multi-file --file arguments")
    if not multi and len(files) != 1:
        fail("a one-file torrent takes exactly one --file SIZE")
    if args.piece_size < 16384 or args.piece_size & (args.piece_size - 1):
        fail("--piece-size must be a power of two of at least 16384")

    os.makedirs(args.dir, exist_ok=True)
    root = os.path.join(args.dir, args.name)
    if multi:
        for path, length in files:
            write_content(os.path.join(root, path), length, args.seed, path)
    else:
        write_content(root, files[0][1], args.seed, args.name)

    storage = lt.file_storage()
    lt.add_files(storage, root)
    if storage.num_files() != len(files):
        fail(f"expected {len(files)} files under {root}, found {storage.num_files()}")
    # v1 only: no v2 tree and no pad files between the files.
    creator = lt.create_torrent(storage, args.piece_size, flags=lt.create_torrent.v1_only)
    creator.set_creator("lt_peer.py")
    for tier, url in enumerate(args.tracker or []):
        creator.add_tracker(url, tier)
    lt.set_piece_hashes(creator, args.dir)
    entry = creator.generate()
    torrent_path = os.path.join(args.dir, args.name + ".torrent")
    with open(torrent_path, "wb") as out:
        out.write(lt.bencode(entry))
    info = lt.torrent_info(torrent_path)
    layout = info.files()
    for index in range(layout.num_files()):
        if layout.file_flags(index) & lt.file_storage.flag_pad_file:
            fail("the generated torrent has pad files")
    say("made", torrent_path, root, str(info.info_hashes().v1), info.num_pieces())
    return EXIT_OK


# --- seed and leech -----------------------------------------------------------


def base_alerts(lt):
    category = lt.alert.category_t
    return (category.error_notification | category.status_notification
            | category.peer_notification | category.connect_notification
            | category.tracker_notification)


def watch_alerts(lt):
    # Block alerts wake the loop while data flows, so that a short transfer
    # cannot start and end between two looks at the peer list. Turned off once
    # a peer has been reported: they cost a wake-up per block.
    category = lt.alert.category_t
    return category.block_progress_notification | category.upload_notification


def loopback_only(nodes):
    for host, _ in nodes:
        if not host.startswith("127."):
            fail(f"DHT node {host} is not on loopback")
    return ",".join(f"{host}:{port}" for host, port in nodes)


def dht_settings(bootstrap):
    # A loopback mesh: every node shares 127/8, which libtorrent would take
    # for one network and keep only one of, and its ids are not derived from
    # its address.
    return {
        "enable_dht": True,
        "dht_bootstrap_nodes": loopback_only(bootstrap),
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_prefer_verified_node_ids": False,
        "dht_ignore_dark_internet": False,
        "dht_upload_rate_limit": 1 << 20,
    }


def make_session(args, lt):
    address, port = args.listen
    pack = {
        "listen_interfaces": f"{address}:{port}",
        # Outgoing connections leave from the peer's own address, so the other
        # side sees one address per peer.
        "outgoing_interfaces": address,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_tcp": True,
        "enable_outgoing_tcp": True,
        "allow_multiple_connections_per_ip": True,
        "announce_to_all_trackers": False,
        "anonymous_mode": False,
        "user_agent": "lt_peer",
        "alert_mask": base_alerts(lt) | watch_alerts(lt),
    }
    pack.update(ENCRYPTION[args.encryption])
    if getattr(args, "upload_limit", 0):
        pack["upload_rate_limit"] = args.upload_limit
        pack["ignore_limits_on_local_network"] = False
    if getattr(args, "dht", None):
        pack.update(dht_settings(args.dht))
    return lt.session(pack)


def wait_listening(session, lt, deadline):
    while time.monotonic() < deadline:
        session.wait_for_alert(200)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.listen_failed_alert):
                fail(f"listen failed: {alert.message()}")
            if isinstance(alert, lt.listen_succeeded_alert):
                if alert.socket_type == lt.socket_type_t.tcp:
                    return alert.port
    fail("timed out waiting to listen")


def add_torrent(session, lt, args):
    if getattr(args, "magnet", None):
        # Only the info hash and the peer given: the metadata comes over ut_metadata.
        params = lt.parse_magnet_uri(args.magnet)
        params.trackers = []
        params.url_seeds = []
    else:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(args.torrent)
    params.save_path = args.data
    # Neither seed_mode (lazy verification) nor auto-management: the seed
    # checks every piece before it says it is ready.
    flags = params.flags
    flags &= ~lt.torrent_flags.auto_managed
    flags &= ~lt.torrent_flags.paused
    flags &= ~lt.torrent_flags.seed_mode
    params.flags = flags
    # Without resume data libtorrent hashes every piece found on disk.
    return session.add_torrent(params)


def wait_checked(session, lt, handle, deadline, verbose):
    if not handle.status().has_metadata:
        # A magnet link: nothing to check before the metadata is there.
        return handle.status()
    while time.monotonic() < deadline:
        session.wait_for_alert(200)
        for alert in session.pop_alerts():
            report(alert, lt, verbose)
            if isinstance(alert, lt.torrent_checked_alert):
                return handle.status()
        status = handle.status()
        if status.errc.value() != 0:
            fail(f"torrent error: {status.errc.message()}")
    fail("timed out while checking the torrent")


def report(alert, lt, verbose):
    if isinstance(alert, (lt.peer_connect_alert, lt.peer_disconnected_alert, lt.peer_error_alert)):
        log(alert.message())
    elif isinstance(alert, (lt.torrent_error_alert, lt.file_error_alert, lt.hash_failed_alert)):
        log(alert.message())
    elif isinstance(alert, (lt.tracker_error_alert, lt.tracker_reply_alert, lt.tracker_warning_alert)):
        log(alert.message())
    elif verbose:
        log(alert.message())


def encryption_of(peer, lt):
    if peer.flags & lt.peer_info.rc4_encrypted:
        return "rc4"
    if peer.flags & lt.peer_info.plaintext_encrypted:
        return "header"
    return "plain"


def announce_new_peers(handle, lt, seen, begun):
    for peer in handle.get_peer_info():
        if peer.flags & (lt.peer_info.handshake | lt.peer_info.connecting):
            continue
        host, port = peer.ip
        key = (host, port)
        if key not in seen:
            seen.add(key)
            say("peer", f"{host}:{port}", encryption_of(peer, lt), f"{time.monotonic() - begun:.3f}")


def trace_requests(handle, seconds):
    # As the engine's fetch --trace-requests: our requests out at every peer
    # and the number of peers.
    peers = handle.get_peer_info()
    say("requests", f"{seconds:.2f}", sum(p.download_queue_length for p in peers), len(peers))


def run_peer(args, seeding):
    import libtorrent as lt

    started = time.monotonic()
    deadline = started + args.time_limit
    session = make_session(args, lt)
    port = wait_listening(session, lt, deadline)
    handle = add_torrent(session, lt, args)
    if args.upload_limit > 0:
        # A torrent's own limit holds for peers on the local network too.
        handle.set_upload_limit(args.upload_limit)
    status = wait_checked(session, lt, handle, deadline, args.verbose)
    if seeding and not status.is_seeding:
        fail(f"the data under {args.data} does not match the torrent "
             f"({status.total_wanted_done} of {status.total_wanted} bytes checked)")
    say("ready", port)

    begun = time.monotonic()
    last_dial = 0.0
    last_lookup = time.monotonic()
    seen = set()
    done = not seeding and status.is_seeding
    have_metadata = status.has_metadata
    watching = True
    trace_every = getattr(args, "trace_requests", None)
    trace_at = begun + trace_every if trace_every else None
    while time.monotonic() < deadline:
        now = time.monotonic()
        status = handle.status()
        if not have_metadata and status.has_metadata:
            have_metadata = True
            say("metadata", f"{now - begun:.3f}")
        announce_new_peers(handle, lt, seen, begun)
        if watching and seen:
            session.apply_settings({"alert_mask": base_alerts(lt)})
            watching = False
        # Keep dialling the given peers while fewer are connected: the other
        # side may not be listening yet, or may have dropped us.
        if args.peer and status.num_peers < len(args.peer) and now - last_dial >= 1.0:
            for endpoint in args.peer:
                handle.connect_peer(endpoint)
            last_dial = now
        # Likewise the DHT: a seed may announce only after our first lookup.
        if getattr(args, "dht", None) and status.num_peers == 0 and now - last_lookup >= 3.0:
            handle.force_dht_announce()
            last_lookup = now
        if trace_at is not None and now >= trace_at:
            trace_at += trace_every
            trace_requests(handle, now - begun)
        if not seeding and not done and have_metadata and status.is_seeding:
            done = True
            say("complete", f"{now - begun:.3f}", status.total_wanted_done)
            if args.linger <= 0:
                break
            deadline = min(deadline, now + args.linger)
        session.wait_for_alert(50)
        for alert in session.pop_alerts():
            report(alert, lt, args.verbose)
    if not seeding and not done:
        status = handle.status()
        log(f"time limit: {status.total_wanted_done} of {status.total_wanted} bytes")
    # Leave without tearing the session down politely: the other side sees the
    # connection close, which is all a time limit promises.
    session.pause()
    return EXIT_OK if seeding or done else EXIT_TIMEOUT


# --- mesh ---------------------------------------------------------------------


DHT_QUERIES = ("dht.dht_ping_out", "dht.dht_find_node_out", "dht.dht_get_peers_out", "dht.dht_announce_peer_out")


def query_count(session, lt, names):
    # Counters come with a session_stats_alert; wait for ours.
    session.post_session_stats()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        session.wait_for_alert(100)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.session_stats_alert):
                values = alert.values
                return sum(values[name] for name in names)
    fail("no session stats")


def mesh(args):
    import libtorrent as lt

    first = args.first.split(".")
    if len(first) != 4 or first[0] != "127":
        fail("--first must be a 127.0.0.x address")
    base = int(first[3])
    if args.count < 1 or base + args.count > 255:
        fail("--count does not fit in 127.0.0.x")
    started = time.monotonic()
    deadline = started + args.time_limit
    sessions = []
    endpoints = []
    for index in range(args.count):
        address = ".".join(first[:3] + [str(base + index)])
        pack = {
            "listen_interfaces": f"{address}:0",
            "outgoing_interfaces": address,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
            | lt.alert.category_t.dht_operation_notification,
        }
        pack.update(dht_settings(list(args.bootstrap or []) + endpoints[-3:]))
        session = lt.session(pack)
        port = wait_listening(session, lt, deadline)
        sessions.append(session)
        endpoints.append((address, port))
        say("node", f"{address}:{port}")
    # Each node also learns of every other, so the mesh is whole at once.
    for session in sessions:
        for endpoint in endpoints:
            session.add_dht_node(endpoint)
    if args.announce:
        # The last node joins the torrent by its hash alone (as from a magnet
        # link), which makes it announce itself there.
        import tempfile
        params = lt.add_torrent_params()
        params.info_hashes = lt.info_hash_t(lt.sha1_hash(bytes.fromhex(args.announce)))
        params.save_path = tempfile.mkdtemp(prefix="lt-mesh-")
        sessions[-1].add_torrent(params)
    say("ready", len(sessions))

    lookup_at = started + args.lookup_after if args.lookup else None
    while time.monotonic() < deadline:
        if lookup_at is not None and time.monotonic() >= lookup_at:
            lookup_at = None
            run_lookup(sessions[0], lt, args.lookup, deadline)
        for session in sessions:
            session.pop_alerts()
        time.sleep(0.05)
    return EXIT_OK


def run_lookup(session, lt, hex_hash, deadline):
    # The lookup has no end alert of its own: it has ended when the DHT
    # reports no request running any more.
    session.pop_alerts()
    before = query_count(session, lt, DHT_QUERIES)
    begun = time.monotonic()
    session.dht_get_peers(lt.sha1_hash(bytes.fromhex(hex_hash)))
    peers = set()
    while time.monotonic() < deadline:
        session.post_dht_stats()
        session.wait_for_alert(20)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.dht_get_peers_reply_alert):
                peers.update(alert.peers())
            elif isinstance(alert, lt.dht_stats_alert) and not alert.active_requests:
                took = time.monotonic() - begun
                queries = query_count(session, lt, DHT_QUERIES) - before
                say("lookup", f"{took:.3f}", queries, len(peers))
                return
        time.sleep(0.005)
    fail("lookup did not end")


def on_alarm(signum, frame):
    # The backstop of --time-limit: the loop's own deadline did not fire.
    say("error", "hard time limit")
    os._exit(EXIT_TIMEOUT)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)

    maker = modes.add_parser("make", help="generate data and a .torrent")
    maker.add_argument("--dir", required=True, help="output directory")
    maker.add_argument("--name", required=True, help="torrent name (file or folder under --dir)")
    maker.add_argument("--piece-size", type=int, default=262144)
    maker.add_argument("--file", type=parse_file, action="append", metavar="[PATH=]SIZE",
                       help="SIZE for a one-file torrent; PATH=SIZE once per file of a multi-file one")
    maker.add_argument("--seed", default="halvorn", help="seed of the pseudo-random content")
    maker.add_argument("--tracker", action="append", metavar="URL",
                       help="an announce URL, one tier each, in order")

    meshed = modes.add_parser("mesh", help="a loopback mesh of DHT nodes")
    meshed.add_argument("--first", default="127.0.0.100", help="address of the first node")
    meshed.add_argument("--count", type=int, default=8)
    meshed.add_argument("--bootstrap", type=parse_endpoint, action="append", metavar="HOST:PORT",
                        help="another loopback DHT node every node bootstraps from")
    meshed.add_argument("--lookup", metavar="HEX", help="an info hash the first node looks up")
    meshed.add_argument("--announce", metavar="HEX", help="an info hash the last node announces")
    meshed.add_argument("--lookup-after", type=float, default=5.0, help="seconds after start")
    meshed.add_argument("--time-limit", type=float, default=60.0)

    for name in ("seed", "leech"):
        peer = modes.add_parser(name)
        if name == "seed":
            peer.add_argument("--torrent", required=True)
        else:
            source = peer.add_mutually_exclusive_group(required=True)
            source.add_argument("--torrent")
            source.add_argument("--magnet", help="a magnet link: fetch the metadata from --peer first")
        peer.add_argument("--data", required=True, help="save path (the torrent's name goes under it)")
        peer.add_argument("--listen", type=parse_endpoint, default=("127.0.0.2", 0), metavar="ADDRESS:PORT",
                          help="listen address (127.0.0.x) and port, 0 for any free port")
        peer.add_argument("--encryption", choices=sorted(ENCRYPTION), default="plain")
        peer.add_argument("--peer", type=parse_endpoint, action="append", metavar="HOST:PORT",
                          help="a peer to connect to (once per peer)")
        peer.add_argument("--time-limit", type=float, default=60.0, help="seconds before exiting regardless")
        peer.add_argument("--verbose", action="store_true", help="every alert on stderr")
        peer.add_argument("--upload-limit", type=int, default=0, help="bytes per second sent at most (0: no limit)")
        peer.add_argument("--dht", type=parse_endpoint, action="append", metavar="HOST:PORT",
                          help="a loopback DHT node to bootstrap from (turns the DHT on)")
        if name == "leech":
            peer.add_argument("--linger", type=float, default=0.0,
                              help="seconds to stay connected after completing")
            peer.add_argument("--trace-requests", type=float, metavar="SECONDS",
                              help="every SECONDS: requests SECONDS OUTSTANDING PEERS")

    args = parser.parse_args(argv)
    if args.mode == "make":
        return make(args)
    if args.mode == "mesh":
        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(int(args.time_limit) + 5)
        return mesh(args)
    if args.time_limit <= 0:
        fail("--time-limit must be positive")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(int(args.time_limit) + 5)
    return run_peer(args, seeding=args.mode == "seed")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
