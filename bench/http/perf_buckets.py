#!/usr/bin/env python3
"""Shares out the relay's CPU per push among what it serves, from `perf script`
output with call chains (stdin): each sample's thread role comes from its whole
stack (the checkpointer's copies run on the writer too), its bucket from the
innermost frame that a rule names. Prints a markdown table; with the relay's
CPU per push (µs, from /proc) each bucket gets its share of that.

    perf_buckets.py [CPU_US_PER_PUSH] < perf-script-output
"""
import collections
import re
import sys

# Innermost match wins; allocation frames are skipped so that they count
# for whoever allocated.
FRAME_RULES = [
    ("seal (XChaCha20)", r"seal_envelope|seal_push|crypto_aead|chacha|poly1305|fill_nonce|randombytes"),
    ("token hash (BLAKE3)", r"blake3"),
    ("log line", r"spdlog|tarnwick::relay::log_"),
    ("JSON body parse", r"RecordReader|simdjson|json_record|records_json"),
    ("fsync", r"fdatasync|fsync"),
    ("SQLite: insert and token/quota lookups", r"sqlite3"),
    ("hand-off (queue, wake, post)", r"futex|pthread_cond|JobQueue|condition_variable|eventfd|epoll_reactor::interrupt|"
                                     r"scheduler::post|wake_one_thread|StoreService::submit|StoreService::completion"),
    ("answer (encode, write)", r"tcp_sendmsg|sendmsg|writev|to_json|json_response|serializer|write_some_op|write_op"),
    ("HTTP read (recv, header parse)", r"tcp_recvmsg|recvmsg|readv|basic_parser|read_some_op|read_op"),
    ("handler, routing, coroutines", r"push_ops|Router|serve_connection|RequestContext|Admission|awaitable_frame|"
                                     r"awaitable_thread|co_spawn"),
    ("reactor (epoll)", r"epoll_wait|epoll_reactor|do_run_one|scheduler::run"),
]
FRAME_RULES = [(name, re.compile(rule)) for name, rule in FRAME_RULES]
SKIP = re.compile(r"malloc|_int_free|cfree|operator new|operator delete|memmove|memcpy|memset|unlink_chunk|consolidate")
CHECKPOINT = re.compile(r"sqlite3WalCheckpoint|RelayDb::checkpoint|run_checkpointer")
# SQLite's own frames are mostly unnamed: a sample under the commit's frame
# writes is told apart by the whole stack.
WAL_FRAMES = re.compile(r"sqlite3WalFrames")


def samples(lines):
    comm, frames = None, []
    for line in lines:
        if not line.strip():
            if comm is not None:
                yield comm, frames
            comm, frames = None, []
        elif not line.startswith(("\t", " ")):
            comm = line.split()[0]
        else:
            parts = line.strip().split(" ", 1)
            frames.append(parts[1] if len(parts) > 1 else parts[0])
    if comm is not None:
        yield comm, frames


def role(comm, frames):
    if any(CHECKPOINT.search(f) for f in frames):
        return "WAL copy (checkpointer, writer's catch-up)"
    return {"store-writer": "writer", "store-reader": "readers"}.get(comm, "io threads")


def bucket(frames):
    allocating = False
    for frame in frames:  # innermost first
        if SKIP.search(frame):
            allocating = True
            continue
        for name, rule in FRAME_RULES:
            if rule.search(frame):
                if name.startswith("SQLite") and any(WAL_FRAMES.search(f) for f in frames):
                    return "SQLite: the commit's WAL frames (checksums, writes)"
                return name
    return "malloc/free" if allocating else "other"


def main():
    cpu_us = float(sys.argv[1]) if len(sys.argv) > 1 else None
    by_role, by_bucket, n = collections.Counter(), collections.Counter(), 0
    for comm, frames in samples(sys.stdin):
        n += 1
        r = role(comm, frames)
        by_role[r] += 1
        by_bucket[(r, bucket(frames))] += 1
    if n == 0:
        sys.exit("no samples")
    us = (lambda c: f"{cpu_us * c / n:.1f}") if cpu_us else (lambda c: "")
    print(f"{n} samples" + (f"; the relay's CPU per push {cpu_us:.1f} µs (/proc), shared out by samples" if cpu_us else ""))
    print("\n| thread | what | samples | µs CPU per push |\n|---|---|---|---|")
    for r, total in by_role.most_common():
        for (rr, b), c in by_bucket.most_common():
            if rr == r:
                print(f"| {r} | {b} | {100 * c / n:.1f}% | {us(c)} |")
        print(f"| {r} | **all** | {100 * total / n:.1f}% | **{us(total)}** |")
    print(f"| all | **all** | 100% | **{us(n)}** |")


if __name__ == "__main__":
    main()
