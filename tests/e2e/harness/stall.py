#!/usr/bin/python3
"""One device that stalls its exchanges, run inside the peer namespace as a
program of its own:

    stall.py --from 10.240.0.5 --kind declared --connections 1000 --seconds 30

Keeps --connections connections from the one address open at once until
--seconds have passed, each reopened when the gateway ends it. What each
sends, by --kind:

  declared   a request that declares a 64 KiB body, then nothing
  first-byte a request that declares a 1,000-byte body, then its first byte
  chunked    a chunked request without a chunk
  trickle    a request that declares 1 MiB, then 1 KiB a second
  continue   "Expect: 100-continue" with a declared body, then silence
  silent     nothing at all: the connection only

Prints one JSON object on standard output: connections opened, how many the
gateway ended at once (within 0.25 s: closed at accept, or refused with an
answer), how many it ended later, how many were still open at the end, and
the first few connection errors.
"""

import argparse
import asyncio
import json
import resource
import time

from crowd import closed_by_peer

PORT = 9081
HEAD = b"POST /exchange/session HTTP/1.1\r\nHost: 10.240.0.1:9081\r\n"
PREFIX = {
    "declared": HEAD + b"Content-Length: 65536\r\n\r\n",
    "first-byte": HEAD + b"Content-Length: 1000\r\n\r\na",
    "chunked": HEAD + b"Transfer-Encoding: chunked\r\n\r\n",
    "trickle": HEAD + b"Content-Length: 1048576\r\n\r\n",
    "continue": HEAD + b"Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
    "silent": b"",
}
AT_ONCE = 0.25


async def one(args, deadline, result):
    try:
        reader, writer = await asyncio.open_connection(
            args.gateway, PORT, local_addr=(args.source, 0))
    except OSError as e:
        result["errors"].append(str(e))
        await asyncio.sleep(0.5)
        return
    result["opened"] += 1
    start = time.monotonic()
    closed = asyncio.ensure_future(closed_by_peer(reader))
    try:
        writer.write(PREFIX[args.kind])
        while not closed.done() and time.monotonic() < deadline:
            if args.kind == "trickle":
                writer.write(b"t" * 1024)
            await asyncio.wait([closed], timeout=min(
                1, max(0, deadline - time.monotonic())))
    except (ConnectionError, OSError):
        pass
    finally:
        closed.cancel()
        writer.close()
    lifetime = time.monotonic() - start
    if time.monotonic() >= deadline and not closed.done():
        result["open_at_end"] += 1
    elif lifetime < AT_ONCE:
        result["ended_at_once"] += 1
        # Refused: try again a little later, as a client would.
        await asyncio.sleep(0.5)
    else:
        result["ended_later"] += 1


async def loop(args, deadline, result):
    while time.monotonic() < deadline:
        await one(args, deadline, result)


async def main(args):
    deadline = time.monotonic() + args.seconds
    result = {"opened": 0, "ended_at_once": 0, "ended_later": 0,
              "open_at_end": 0, "errors": []}
    await asyncio.gather(*(loop(args, deadline, result)
                           for _ in range(args.connections)))
    result["errors"] = result["errors"][:10]
    return result


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", default="10.240.0.1")
    parser.add_argument("--from", dest="source", required=True)
    parser.add_argument("--kind", choices=sorted(PREFIX), required=True)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * args.connections + 256
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, needed), hard))
    print(json.dumps(asyncio.run(main(args))), flush=True)
