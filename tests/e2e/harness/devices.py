"""Device records, keys and the texts the gateway derives from a peer list,
as a host operator would see them (peers.json, the tunnel configuration)."""

import base64
import ipaddress
import json

FIELDS = ["id", "name", "site_id", "site_name", "enterprise_id",
          "enterprise_name", "public_key", "awg_public_key", "address",
          "exchange", "revoked"]

POOLS = [ipaddress.ip_network(p) for p in
         ("10.240.0.0/16", "172.30.0.0/16", "192.168.240.0/20")]
GATEWAY_ADDRESSES = [str(p.network_address + 1) for p in POOLS]


def key(n):
    """A well-formed tunnel key: base64 of 32 bytes, distinct for each n."""
    return base64.b64encode(bytes([n % 256]) * 31 + bytes([n // 256])).decode()


PRIVATE_KEY = key(200)


def exchange_of(address):
    for pool in POOLS:
        if ipaddress.ip_address(address) in pool:
            return str(pool.network_address + 1)
    raise ValueError(f"{address} lies in no pool")


def device(id, address, n, **overrides):
    """A valid device record of the hub's list, with the members in order."""
    record = {
        "id": id,
        "name": f"device {id}",
        "site_id": "site-1",
        "site_name": "Site <one> & co",
        "enterprise_id": "ent-1",
        "enterprise_name": "Enterprise",
        "public_key": f"pk-{id}",
        "awg_public_key": key(n),
        "address": address,
        "exchange": exchange_of(address),
        "revoked": False,
    }
    record.update(overrides)
    return {f: record[f] for f in FIELDS}


def json_text(devices):
    """The gateway's stored form of a list: compact, members in order,
    "<", ">" and "&" escaped, no final line feed."""
    text = json.dumps(devices, separators=(",", ":"), ensure_ascii=False)
    return (text.replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026"))


def sorted_by_id(devices):
    return sorted(devices, key=lambda d: d["id"].encode())


def tunnel_config(private_key, devices):
    """The AmneziaWG configuration the gateway hands to `awg syncconf`."""
    text = (f"[Interface]\nPrivateKey = {private_key}\nListenPort = 20580\n"
            "Jc = 5\nJmin = 500\nJmax = 1000\nS1 = 15\nS2 = 18\nS3 = 20\n"
            "S4 = 25\nH1 = 123456-123500\nH2 = 67543-67550\n"
            "H3 = 123123-123200\nH4 = 32345-32350\n")
    for d in devices:
        text += (f"\n[Peer]\nPublicKey = {d['awg_public_key']}\n"
                 f"AllowedIPs = {d['address']}/32\n")
    return text
