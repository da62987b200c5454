#!/usr/bin/python3
"""A crowd of peers, run inside the peer namespace as a program of its own:

    crowd.py --gateway 10.240.0.1 --exchange-from 10.240.0.5,10.240.0.21 \\
             --other-from 10.240.0.6,172.30.0.9 --slowloris 1000 --idle 500 \\
             --exchangers 500 --seconds 20

Three kinds of connection, all open at once and each reopened when the
gateway cuts it, until --seconds have passed (each kind spread over its
addresses in turn):

  slowloris  a request line, then one header byte a second, never ending
  idle       connects and sends nothing
  exchanger  POSTs to /exchange/session on a kept-alive connection, one
             after another, from the admitted address

Prints one JSON object on standard output: for the slowloris and idle
connections, how many the gateway cut and their shortest, median and longest
lifetimes (seconds from connect to the gateway's close), and how many were
still open at the end; for the exchangers the count of 200 answers and of
failures, with the first few failures, and the successes in each quarter
of the run.
"""

import argparse
import asyncio
import json
import resource
import time

import h11

PORT = 9081
SLOW_REQUEST = b"POST /exchange/session HTTP/1.1\r\n"
SLOW_HEADER = b"X-Slow: " + b"a" * 200 + b"\r\n"


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, needed), hard))


async def open_from(source, gateway):
    return await asyncio.open_connection(gateway, PORT,
                                         local_addr=(source, 0), limit=1 << 20)


async def closed_by_peer(reader):
    """Waits until the gateway closes the connection."""
    try:
        while await reader.read(4096):
            pass
    except (ConnectionError, OSError):
        pass


async def slow_one(source, gateway, deadline, drip):
    """One connection; returns its lifetime if the gateway cut it, None if
    it was still open at the deadline (or could not be opened)."""
    try:
        reader, writer = await open_from(source, gateway)
    except OSError:
        return "connect failed"
    start = time.monotonic()
    closed = asyncio.ensure_future(closed_by_peer(reader))
    try:
        if drip:
            writer.write(SLOW_REQUEST)
            for i in range(len(SLOW_HEADER)):
                if closed.done() or time.monotonic() >= deadline:
                    break
                writer.write(SLOW_HEADER[i:i + 1])
                await asyncio.wait([closed], timeout=1)
        else:
            await asyncio.wait([closed],
                               timeout=max(0, deadline - time.monotonic()))
        if closed.done():
            return time.monotonic() - start
        return None
    except (ConnectionError, OSError):
        return time.monotonic() - start
    finally:
        closed.cancel()
        writer.close()


async def slow_loop(source, gateway, deadline, drip, result):
    while time.monotonic() < deadline:
        lifetime = await slow_one(source, gateway, deadline, drip)
        if isinstance(lifetime, str):
            result["errors"].append(lifetime)
            await asyncio.sleep(0.5)
        elif lifetime is None:
            result["open_at_end"] += 1
        else:
            result["lifetimes"].append(round(lifetime, 2))


async def exchange(reader, writer, http, body):
    """One request on a kept-alive connection; returns the answer's status
    and whether the connection may carry another request."""
    writer.write(http.send(h11.Request(
        method="POST", target="/exchange/session",
        headers=[("Host", "10.240.0.1:9081"),
                 ("Content-Length", str(len(body)))])))
    writer.write(http.send(h11.Data(data=body)))
    writer.write(http.send(h11.EndOfMessage()))
    status = None
    while True:
        event = http.next_event()
        if event is h11.NEED_DATA:
            http.receive_data(await reader.read(65536))
        elif isinstance(event, h11.Response):
            status = event.status_code
        elif isinstance(event, h11.EndOfMessage):
            break
        elif isinstance(event, h11.ConnectionClosed):
            raise ConnectionError("closed before the answer ended")
    reusable = http.our_state is h11.DONE and http.their_state is h11.DONE
    if reusable:
        http.start_next_cycle()
    return status, reusable


async def exchange_loop(source, gateway, deadline, result, pause):
    writer = None
    while time.monotonic() < deadline:
        try:
            if writer is None:
                reader, writer = await open_from(source, gateway)
                http = h11.Connection(h11.CLIENT)
            status, reusable = await asyncio.wait_for(
                exchange(reader, writer, http, b"exchange"), 60)
            if status == 200:
                result["ok"] += 1
                elapsed = time.monotonic() - result["start"]
                quarter = min(3, int(4 * elapsed / result["length"]))
                result["ok_by_quarter"][quarter] += 1
            else:
                result["failures"].append(f"status {status}")
            if not reusable:
                writer.close()
                writer = None
        except (OSError, asyncio.TimeoutError, h11.ProtocolError) as e:
            result["failures"].append(f"{type(e).__name__}: {e}")
            if writer is not None:
                writer.close()
            writer = None
        await asyncio.sleep(pause)
    if writer is not None:
        writer.close()


async def main(args):
    deadline = time.monotonic() + args.seconds
    slowloris = {"lifetimes": [], "open_at_end": 0, "errors": []}
    idle = {"lifetimes": [], "open_at_end": 0, "errors": []}
    exchanges = {"ok": 0, "failures": [], "start": time.monotonic(),
                 "length": args.seconds, "ok_by_quarter": [0, 0, 0, 0]}
    others = args.other_from.split(",")
    tasks = [slow_loop(others[i % len(others)], args.gateway, deadline, True,
                       slowloris)
             for i in range(args.slowloris)]
    tasks += [slow_loop(others[i % len(others)], args.gateway, deadline, False,
                        idle)
              for i in range(args.idle)]
    exchangers = args.exchange_from.split(",")
    tasks += [exchange_loop(exchangers[i % len(exchangers)], args.gateway,
                            deadline, exchanges, args.pause)
              for i in range(args.exchangers)]
    await asyncio.gather(*tasks)
    return {"slowloris": summary(slowloris), "idle": summary(idle),
            "exchanges": {"ok": exchanges["ok"],
                          "ok_by_quarter": exchanges["ok_by_quarter"],
                          "failed": len(exchanges["failures"]),
                          "failures": exchanges["failures"][:20]}}


def summary(kind):
    cut = sorted(kind["lifetimes"])
    return {"cut": len(cut), "open_at_end": kind["open_at_end"],
            "shortest": cut[0] if cut else None,
            "median": cut[len(cut) // 2] if cut else None,
            "longest": cut[-1] if cut else None,
            "errors": len(kind["errors"]), "first_errors": kind["errors"][:20]}


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", default="10.240.0.1")
    parser.add_argument("--exchange-from", required=True,
                        help="admitted addresses, separated by commas")
    parser.add_argument("--other-from", required=True,
                        help="addresses, separated by commas")
    parser.add_argument("--slowloris", type=int, default=1000)
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--exchangers", type=int, default=500)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--pause", type=float, default=0.5,
                        help="seconds between one exchanger's requests")
    args = parser.parse_args()
    raise_fd_limit(2 * (args.slowloris + args.idle + args.exchangers) + 256)
    print(json.dumps(asyncio.run(main(args))), flush=True)
