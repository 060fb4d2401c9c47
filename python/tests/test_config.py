"""Config: presets, field conversion, validation, reading back and repr."""

import base64
import datetime
import math
import re

import pytest

import quorvel
from quorvel import Config, ConfigError

KEY = bytes(range(32))
KEY_TEXT = base64.b64encode(KEY).decode()
# The id of the 32 zero-byte key, as key_ids shows it.
ZERO_KEY = bytes(32)

LAN = {
    "bind": "0.0.0.0:7946",
    "advertise": None,
    "cluster": "default",
    "seeds": [],
    "resolve_timeout": 30.0,
    "meta": {},
    "key_ids": [],
    "insecure_plaintext": False,
    "probe_interval": 1.0,
    "probe_timeout": 0.5,
    "indirect_checks": 3,
    "tcp_fallback_ping": True,
    "suspicion_mult": 4,
    "suspicion_max_mult": 6,
    "expected_confirmations": 3,
    "awareness_max": 8,
    "local_health": True,
    "nacks": True,
    "dynamic_suspicion": True,
    "buddy_system": True,
    "dead_reclaim": 30.0,
    "gossip_interval": 0.2,
    "gossip_nodes": 3,
    "gossip_to_the_dead": 30.0,
    "retransmit_mult": 4,
    "push_pull_interval": 30.0,
    "reconnect_interval": 30.0,
    "rejoin_interval": 60.0,
    "udp_max_payload": 1400,
    "max_stream_frame": 8388608,
    "max_meta_bytes": 512,
    "tcp_timeout": 10.0,
    "tcp_header_timeout": 1.0,
    "max_inbound_streams": 64,
    "max_inbound_streams_per_ip": 16,
    "max_inbound_bytes_per_ip": None,
    "join_retries": 3,
    "max_members": 8192,
    "max_new_members_per_packet": 1024,
    "max_user_message": 65536,
    "max_user_broadcast": 256,
    "user_broadcast_queue": 256,
    "event_buffer": 1024,
    "runtime_threads": 1,
}
WAN = {
    **LAN,
    "probe_interval": 5.0,
    "probe_timeout": 3.0,
    "suspicion_mult": 6,
    "gossip_interval": 0.5,
    "push_pull_interval": 60.0,
}
LOCAL = {
    **LAN,
    "bind": "127.0.0.1:7946",
    "probe_interval": 0.2,
    "probe_timeout": 0.1,
    "tcp_fallback_ping": False,
    "suspicion_mult": 3,
    "push_pull_interval": 15.0,
}
FIELD_NAMES = ["name", *LAN]
FIELD_NAMES.insert(FIELD_NAMES.index("meta") + 1, FIELD_NAMES.pop(FIELD_NAMES.index("key_ids")))

REASON = {
    "name": "must be a string or None",
    "text": "must be a string",
    "address": 'must be "host:port" with an IP address',
    "optional address": 'must be "host:port" with an IP address, or None',
    "seeds": 'must be a list of "host:port" strings, each host an IP address or a DNS name',
    "keys": "must be a list of 32-byte keys, as bytes or base64 text",
    "mapping": "must be a mapping of str to str",
    "duration": "must be seconds as a non-negative float, or a timedelta",
    "bool": "must be True or False",
    "int": "must be a non-negative integer",
    "optional int": "must be a non-negative integer or None",
}
# An interface name where the scope's number belongs adds this to the reason,
# and an IPv6 address with a port but without brackets the other note.
SCOPE_NOTE = '; the scope after "%" must be a number, the interface index'
BRACKETS_NOTE = "; an IPv6 address with a port needs square brackets, as in [::1]:7946"
for kind in ("address", "optional address", "seeds"):
    REASON[kind + " scope"] = REASON[kind] + SCOPE_NOTE
    REASON[kind + " brackets"] = REASON[kind] + BRACKETS_NOTE
KEYS_REQUIRED = "are required unless insecure_plaintext is set, or local() binds loopback"
UNREACHABLE = "must be an address that peers can reach, not an unspecified, broadcast or multicast one"


def expect_config_error(field, reason, build):
    with pytest.raises(ConfigError) as caught:
        build()
    assert caught.value.args == (f"{field} {reason}", field)
    assert caught.value.field == field
    assert isinstance(caught.value, ValueError)
    return caught.value


def local(**fields):
    """A local config that any bind may carry: plaintext unless told otherwise."""
    return Config.local(**{"insecure_plaintext": True, **fields})


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---------------------------------------------------------------- presets


@pytest.mark.parametrize(
    ("preset", "expected", "fields"),
    [
        ("lan", LAN, {"keys": [KEY]}),
        ("wan", WAN, {"keys": [KEY]}),
        ("local", LOCAL, {}),
    ],
)
def test_every_preset_reads_back_its_values(preset, expected, fields):
    cfg = getattr(Config, preset)(**fields)
    assert cfg.preset == preset
    for name, value in expected.items():
        if name == "key_ids" and fields:
            continue
        got = getattr(cfg, name)
        assert got == value and type(got) is type(value), name
    assert isinstance(cfg.name, str)
    assert re.fullmatch(r".+-[0-9a-f]{6}", cfg.name)
    assert len(cfg.name.encode()) <= 64


def test_constructor_is_lan_with_a_fresh_name():
    built = Config(keys=[KEY], probe_interval=2)
    preset = Config.lan(keys=[KEY], probe_interval=2)
    assert built.preset == "lan"
    for name in FIELD_NAMES[1:]:
        assert getattr(built, name) == getattr(preset, name), name
    # Each construction draws its own suffix; two collide once in 16 million.
    names = {Config.local().name for _ in range(4)}
    assert len(names) > 1
    assert len({n.rsplit("-", 1)[0] for n in names}) == 1


@pytest.mark.parametrize("build", [Config, Config.lan, Config.wan])
def test_keyless_lan_and_wan_need_keys_or_plaintext(build):
    expect_config_error("keys", KEYS_REQUIRED, build)
    assert build(insecure_plaintext=True).key_ids == []


def test_presets_and_methods_have_their_signatures_and_docs():
    assert Config.__text_signature__ == "(**fields)"
    assert Config.__module__ == "quorvel"
    assert Config.__doc__.startswith("Settings for a cluster node, validated as a whole when built.\n\n")
    assert Config.lan.__text_signature__ == "($cls, **fields)"
    assert Config.lan.__doc__ == "One datacenter or VPC. Binds `0.0.0.0:7946` and needs `keys`."
    assert Config.wan.__doc__.startswith("Regions, edge sites and flaky links")
    assert Config.local.__doc__.endswith("runs without keys while it binds loopback.")
    assert Config.replace.__text_signature__ == "($self, **fields)"
    assert Config.replace.__doc__ == "A copy with the given fields changed, validated like a new config."


# ---------------------------------------------------------------- conversion

GOOD = [
    # (field, value given, value read back)
    ("name", "node-1", "node-1"),
    ("name", "n" * 64, "n" * 64),
    ("cluster", "prod", "prod"),
    ("cluster", "", ""),
    ("bind", "10.1.2.3:80", "10.1.2.3:80"),
    ("bind", " \u00a0127.0.0.2:1\n", "127.0.0.2:1"),
    ("bind", "[::1]:7946", "[::1]:7946"),
    ("bind", "[fe80::1%2]:7946", "[fe80::1%2]:7946"),
    ("bind", "127.0.0.1:0", "127.0.0.1:0"),
    ("bind", "127.0.0.1:65535", "127.0.0.1:65535"),
    ("bind", "127.0.0.1:007946", "127.0.0.1:7946"),
    ("bind", "[::1]:007946", "[::1]:7946"),
    ("advertise", "[fe80::1%2]:0009000", "[fe80::1%2]:9000"),
    ("advertise", "192.0.2.1:9000", "192.0.2.1:9000"),
    ("advertise", None, None),
    ("seeds", None, []),
    ("seeds", ("10.0.0.1:7946", "db.example:7946"), ["10.0.0.1:7946", "db.example:7946"]),
    ("seeds", iter(["[::1]:1"]), ["[::1]:1"]),
    ("meta", None, {}),
    ("meta", {"zone": "a", "rack": ""}, {"zone": "a", "rack": ""}),
    ("insecure_plaintext", True, True),
    ("tcp_fallback_ping", True, True),
    ("nacks", False, False),
    ("indirect_checks", 0, 0),
    ("indirect_checks", Index(7), 7),
    ("gossip_nodes", 2**64 - 1, 2**64 - 1),
    ("join_retries", 2**32 - 1, 2**32 - 1),
    ("awareness_max", 0, 0),
    ("max_inbound_bytes_per_ip", None, None),
    ("max_inbound_bytes_per_ip", 2**64 - 1, 2**64 - 1),
    ("event_buffer", 1, 1),
    ("dead_reclaim", 2, 2.0),
    ("dead_reclaim", 0, 0.0),
    ("dead_reclaim", 0.25, 0.25),
    ("dead_reclaim", Index(3), 3.0),
    ("dead_reclaim", datetime.timedelta(milliseconds=250), 0.25),
    ("dead_reclaim", datetime.timedelta(days=1), 86400.0),
    ("dead_reclaim", 2.0**64 - 2048, 2.0**64 - 2048),
]


@pytest.mark.parametrize(("field", "value", "expected"), GOOD, ids=lambda v: repr(v)[:40])
def test_field_converts_and_reads_back(field, value, expected):
    cfg = local(**{field: value})
    got = getattr(cfg, field)
    assert got == expected
    assert type(got) is type(expected)


BAD = [
    # (field, value, reason kind)
    ("name", b"node", "name"),
    ("name", 1, "name"),
    ("name", "\ud800", "name"),
    ("cluster", None, "text"),
    ("cluster", b"prod", "text"),
    ("bind", "localhost:7946", "address"),
    ("bind", "127.0.0.1", "address"),
    ("bind", "127.0.0.1:65536", "address"),
    ("bind", "127.0.0.1:0065536", "address"),
    ("bind", "127.0.0.1:+1", "address"),
    ("bind", "::1:7946", "address brackets"),
    ("bind", None, "address"),
    # A NUL inside a literal is refused, not read as the text before it.
    ("bind", "[::1\x00junk]:7946", "address"),
    ("bind", "127.0.0.1\x00junk:7946", "address"),
    ("bind", "[fe80::1%lo]:7946", "address scope"),
    ("bind", "[fe80::1%]:7946", "address scope"),
    # The scope is a number: the missing brackets, or the NUL, is the fault.
    ("bind", "fe80::1%1:7946", "address brackets"),
    ("bind", " ::1:7946 ", "address brackets"),
    ("bind", "[fe80::1%1\x00]:7946", "address"),
    ("advertise", "db.example:1", "optional address"),
    ("advertise", 1, "optional address"),
    ("advertise", "[::1\x00junk]:7946", "optional address"),
    ("advertise", "127.0.0.1\x00junk:7946", "optional address"),
    ("advertise", "[fe80::1%eth0]:7946", "optional address scope"),
    ("advertise", "fe80::1%1:7946", "optional address brackets"),
    ("advertise", "[fe80::1%1\x00]:7946", "optional address"),
    ("seeds", ["127.0.0.1\x00junk:7946"], "seeds"),
    ("seeds", ["[::1\x00junk]:7946"], "seeds"),
    ("seeds", ["10.0.0.1:1", "[fe80::1%eth0]:1"], "seeds scope"),
    ("seeds", ["10.0.0.1:1", "fe80::1%1:7946"], "seeds brackets"),
    ("seeds", ["::1:7946"], "seeds brackets"),
    ("seeds", ["[fe80::1%1\x00]:7946"], "seeds"),
    ("seeds", "10.0.0.1:7946", "seeds"),
    ("seeds", [b"10.0.0.1:7946"], "seeds"),
    ("seeds", ["db.example"], "seeds"),
    ("seeds", 5, "seeds"),
    ("meta", [("a", "b")], "mapping"),
    ("meta", {"a": 1}, "mapping"),
    ("meta", {1: "a"}, "mapping"),
    ("meta", "ab", "mapping"),
    ("insecure_plaintext", 1, "bool"),
    ("nacks", 1, "bool"),
    ("nacks", None, "bool"),
    ("local_health", "yes", "bool"),
    ("gossip_nodes", True, "int"),
    ("gossip_nodes", 3.0, "int"),
    ("gossip_nodes", -1, "int"),
    ("gossip_nodes", 2**64, "int"),
    ("gossip_nodes", "3", "int"),
    ("gossip_nodes", None, "int"),
    ("join_retries", 2**32, "int"),
    ("max_inbound_bytes_per_ip", -1, "optional int"),
    ("max_inbound_bytes_per_ip", 1.5, "optional int"),
    ("dead_reclaim", True, "duration"),
    ("dead_reclaim", -1.0, "duration"),
    ("dead_reclaim", -1e-12, "duration"),
    ("dead_reclaim", math.nan, "duration"),
    ("dead_reclaim", math.inf, "duration"),
    ("dead_reclaim", 2.0**64, "duration"),
    ("dead_reclaim", 2**64, "duration"),
    ("dead_reclaim", 10**400, "duration"),
    ("dead_reclaim", "1", "duration"),
    ("dead_reclaim", None, "duration"),
    ("dead_reclaim", datetime.timedelta(seconds=-1), "duration"),
    ("keys", KEY, "keys"),
    ("keys", KEY_TEXT, "keys"),
    ("keys", [KEY[:31]], "keys"),
    ("keys", [KEY + b"\0"], "keys"),
    ("keys", [bytearray(KEY)], "keys"),
    ("keys", [KEY_TEXT[:-4]], "keys"),
    ("keys", [1], "keys"),
    ("keys", 1, "keys"),
]


@pytest.mark.parametrize(("field", "value", "kind"), BAD, ids=lambda v: repr(v)[:40])
def test_field_refuses_a_bad_value(field, value, kind):
    expect_config_error(field, REASON[kind], lambda: local(**{field: value}))


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (0.0, 0.0),
        (1e-9, 1e-9),
        # 2**-31 s is 0.47 ns and 2**-30 s is 0.93 ns.
        (2.0**-31, 0.0),
        (2.0**-30, 1e-9),
        # 2**-10 s is exactly 976562.5 ns, and 3 * 2**-10 s 2929687.5 ns: ties go to even.
        (2.0**-10, 0.000976562),
        (3 * 2.0**-10, 0.002929688),
        (1.5, 1.5),
    ],
)
def test_durations_round_to_the_nearest_nanosecond(value, expected):
    assert local(dead_reclaim=value).dead_reclaim == expected


def test_two_bad_keywords_name_the_first():
    expect_config_error("nacks", REASON["bool"], lambda: local(nacks=1, gossip_nodes=-1))
    expect_config_error("gossip_nodes", REASON["int"], lambda: local(gossip_nodes=-1, nacks=1))


@pytest.mark.parametrize("name", ["key_ids", "keyz", "preset", "Name"])
def test_unknown_field_is_a_type_error(name):
    with pytest.raises(TypeError, match=rf"^unknown config field {name}$"):
        local(**{name: 1})


@pytest.mark.parametrize("build", [Config, Config.lan, Config.local, Config.local().replace])
def test_positional_arguments_are_refused(build):
    with pytest.raises(TypeError):
        build({"name": "x"})


# ---------------------------------------------------------------- seeds

SEEDS_GOOD = [
    ("10.0.0.1:7946", "10.0.0.1:7946"),
    ("[::1]:7946", "[::1]:7946"),
    ("[fe80::1%3]:7946", "[fe80::1%3]:7946"),
    ("10.0.0.1:007946", "10.0.0.1:7946"),
    ("[::1]:007946", "[::1]:7946"),
    ("db.example.:7946", "db.example:7946"),
    ("  db.example:7946\t", "db.example:7946"),
    ("db:+80", "db:80"),
    ("_srv-1.db:53", "_srv-1.db:53"),
    # Names with number labels go to the resolver; a literal with a dot after it is that literal.
    ("node1.example:7301", "node1.example:7301"),
    ("cafe.de:7301", "cafe.de:7301"),
    ("123abc.example:7301", "123abc.example:7301"),
    ("10.0.0.1.:7301", "10.0.0.1:7301"),
]
SEEDS_BAD = [
    "db.example",
    "db:",
    ":7946",
    "db:65536",
    "db:+",
    "db:-1",
    "a" * 64 + ".db:1",
    "-db:1",
    "db-:1",
    "a..b:1",
    ("a" * 63 + ".") * 4 + "b:1",
    "",
]


@pytest.mark.parametrize(("text", "expected"), SEEDS_GOOD)
def test_seed_text_is_accepted(text, expected):
    assert local(seeds=[text]).seeds == [expected]


@pytest.mark.parametrize("text", SEEDS_BAD)
def test_seed_text_is_refused(text):
    expect_config_error("seeds", REASON["seeds"], lambda: local(seeds=["10.0.0.1:1", text]))


# Hosts of numbers only that are no plain IP address: the resolver would read
# them in its old numeric forms, 010.0.0.1 as 8.0.0.1 and 1.2.3 as 1.2.0.3.
@pytest.mark.parametrize("text", ["010.0.0.1:7301", "1.2.3:7301", "0x0a.1:7301", "0177.0.0.1:7301", "2130706433:1"])
def test_a_numeric_seed_host_is_refused(text):
    reason = (
        "must not hold a host of numbers only, such as 010.0.0.1 or 1.2.3, unless it is a plain IP address: "
        "the resolver would read it as another address"
    )
    expect_config_error("seeds", reason, lambda: local(seeds=["10.0.0.1:1", text]))


def test_seeds_keep_their_configured_order():
    seeds = ["db.example:1", "10.0.0.1:2", "other:3", "[::1]:4"]
    assert local(seeds=seeds).seeds == seeds


# ---------------------------------------------------------------- metadata


class RepeatingMapping:
    """A mapping whose items repeat a key, as no dict can."""

    def items(self):
        return [("a", "1"), ("a", "2")]


@pytest.mark.parametrize(
    ("meta", "max_meta_bytes", "reason"),
    [
        # Pair "k" with a value of n bytes encodes to 1 + 1 + varint(n) + n.
        ({"k": "v" * 508}, 512, None),
        ({"k": "v" * 509}, 512, "must encode to at most max_meta_bytes"),
        ({"k": "v" * 125}, 128, None),
        ({"k": "v" * 126}, 128, "must encode to at most max_meta_bytes"),
        ({"a": "1", "b": "v" * 506}, 512, "must encode to at most max_meta_bytes"),
        ({"": "x"}, 512, "keys must be non-empty"),
        (RepeatingMapping(), 512, "keys must be non-empty"),
        ({"é": "ü"}, 6, None),
        ({"é": "ü"}, 5, "must encode to at most max_meta_bytes"),
    ],
)
def test_meta_is_checked_as_encoded_tags(meta, max_meta_bytes, reason):
    build = lambda: local(meta=meta, max_meta_bytes=max_meta_bytes)  # noqa: E731
    if reason is None:
        assert build().meta == dict(meta)
    else:
        expect_config_error("meta", reason, build)


def test_meta_reads_back_as_a_new_dict_in_the_given_order():
    given = {"b": "2", "a": "1"}
    cfg = local(meta=given)
    read = cfg.meta
    assert read == given and list(read) == ["b", "a"]
    read["c"] = "3"
    assert cfg.meta == given


# ---------------------------------------------------------------- keys


def test_keys_as_bytes_and_as_text_give_the_same_ids():
    from_bytes = Config.lan(keys=[KEY, ZERO_KEY])
    from_text = Config.lan(keys=[f" {KEY_TEXT}\n", base64.b64encode(ZERO_KEY).decode()])
    assert from_bytes.key_ids == from_text.key_ids
    assert len(from_bytes.key_ids) == 2
    assert all(re.fullmatch(r"[0-9a-f]{8}", i) for i in from_bytes.key_ids)
    assert Config.lan(keys=(k for k in [ZERO_KEY])).key_ids == from_bytes.key_ids[1:]


def test_keys_are_never_readable():
    cfg = Config.lan(keys=[KEY])
    with pytest.raises(AttributeError, match="^keys are never readable from a config; read key_ids instead$"):
        cfg.keys  # noqa: B018
    assert "keys" not in cfg.__dir__()


@pytest.mark.parametrize(
    ("preset", "bind", "accepted"),
    [
        ("local", "127.0.0.1:7946", True),
        ("local", "127.5.5.5:1", True),
        ("local", "[::1]:7946", True),
        ("local", "[::ffff:127.0.0.1]:7946", False),
        ("local", "10.0.0.1:7946", False),
        ("local", "0.0.0.0:7946", False),
        ("lan", "127.0.0.1:7946", False),
        ("wan", "[::1]:7946", False),
    ],
)
def test_keyless_configs_follow_the_loopback_rule(preset, bind, accepted):
    build = getattr(Config, preset)
    if accepted:
        assert build(bind=bind).key_ids == []
    else:
        expect_config_error("keys", KEYS_REQUIRED, lambda: build(bind=bind))
    # Keys or insecure_plaintext make any bind acceptable.
    assert build(bind=bind, keys=[KEY]).key_ids
    assert build(bind=bind, insecure_plaintext=True).key_ids == []


# ---------------------------------------------------------------- validation


@pytest.mark.parametrize(
    ("fields", "field", "reason"),
    [
        ({"name": "n" * 65}, "name", "must be 1 to 64 bytes"),
        ({"name": "é" * 33}, "name", "must be 1 to 64 bytes"),
        ({"name": ""}, "name", "must be 1 to 64 bytes"),
        ({"runtime_threads": 0}, "runtime_threads", "must be at least 1"),
        ({"max_inbound_streams": 0}, "max_inbound_streams", "must be at least 1"),
        ({"max_inbound_streams_per_ip": 0}, "max_inbound_streams_per_ip", "must be at least 1"),
        ({"event_buffer": 0}, "event_buffer", "must be at least 1"),
        ({"tcp_header_timeout": 0}, "tcp_header_timeout", "must be positive"),
        (
            {"max_inbound_bytes_per_ip": 8388608 + 3},
            "max_inbound_bytes_per_ip",
            "must hold one max_stream_frame frame and its 4-byte length prefix",
        ),
        ({"probe_interval": 0}, "probe_interval", "must be positive"),
        ({"cluster": "c" * 256}, "cluster", "must be at most 255 bytes"),
        # The first fault in check order: core settings, then name, then runtime_threads.
        ({"runtime_threads": 0, "name": ""}, "name", "must be 1 to 64 bytes"),
        ({"name": "", "join_retries": 0}, "join_retries", "must be at least 1"),
        ({"advertise": "127.0.0.1:0"}, "advertise", "must have a port other than 0"),
        ({"advertise": "0.0.0.0:7201"}, "advertise", UNREACHABLE),
        ({"advertise": "[::]:7201"}, "advertise", UNREACHABLE),
        ({"advertise": "[::ffff:0.0.0.0]:7201"}, "advertise", UNREACHABLE),
        ({"advertise": "255.255.255.255:7201"}, "advertise", UNREACHABLE),
        ({"advertise": "224.0.0.1:7201"}, "advertise", UNREACHABLE),
        ({"advertise": "[::ffff:224.0.0.1]:7201"}, "advertise", UNREACHABLE),
        ({"advertise": "[ff02::1]:7201"}, "advertise", UNREACHABLE),
        ({"seeds": ["127.0.0.1:0"]}, "seeds", "must have a port other than 0"),
        ({"seeds": ["db.example:1", "[::1]:0"]}, "seeds", "must have a port other than 0"),
        ({"seeds": ["db.example:0"]}, "seeds", "must have a port other than 0"),
        (
            {"bind": "[fe80::1]:0", "insecure_plaintext": True},
            "bind",
            'is a link-local address and needs its scope id after "%"',
        ),
    ],
)
def test_whole_record_checks(fields, field, reason):
    expect_config_error(field, reason, lambda: local(**fields))


@pytest.mark.parametrize(
    "fields",
    [
        {"name": "n" * 64},
        {"name": "é" * 32},
        {"max_inbound_bytes_per_ip": 8388608 + 4},
        {"tcp_header_timeout": 1e-9},
        {"keys": [KEY], "insecure_plaintext": True},
        {"advertise": "127.0.0.1:1"},
        {"advertise": "10.0.0.9:7201"},
        {"advertise": "[::ffff:10.0.0.9]:7201"},
        {"seeds": ["127.0.0.1:1", "db.example:1"]},
        {"bind": "[fe80::1%1]:0", "insecure_plaintext": True},
    ],
)
def test_whole_record_boundaries_pass(fields):
    local(**fields)


# ---------------------------------------------------------------- replace, repr, dir, immutability


def test_replace_keeps_everything_but_the_given_fields_and_revalidates():
    cfg = Config.wan(keys=[KEY], seeds=["db:1"], meta={"a": "b"})
    same = cfg.replace()
    assert same is not cfg
    for name in FIELD_NAMES:
        assert getattr(same, name) == getattr(cfg, name), name
    assert same.preset == "wan"

    changed = cfg.replace(cluster="other")
    assert changed.cluster == "other"
    for name in FIELD_NAMES:
        if name != "cluster":
            assert getattr(changed, name) == getattr(cfg, name), name
    assert cfg.cluster == "default"

    expect_config_error("runtime_threads", "must be at least 1", lambda: cfg.replace(runtime_threads=0))
    expect_config_error("keys", KEYS_REQUIRED, lambda: cfg.replace(keys=[]))
    assert cfg.replace(name=None).name != cfg.name


def test_repr_shows_only_what_differs_from_the_preset_and_never_keys():
    cfg = Config.wan(keys=[KEY])
    shown = repr(cfg)
    assert shown == (
        f"Config.wan(name={cfg.name!r}, bind='0.0.0.0:7946', cluster='default', seeds=[], "
        f"key_ids={cfg.key_ids!r})"
    )
    assert KEY_TEXT not in shown and repr(KEY) not in shown
    assert repr(cfg.replace(probe_interval=10.0)).endswith(", probe_interval=10.0)")
    # The same value as the preset's default is not shown.
    assert "probe_interval" not in repr(Config.lan(keys=[KEY], probe_interval=1.0))
    assert "probe_interval" not in repr(cfg.replace(probe_interval=5))
    plain = Config.local(insecure_plaintext=True)
    assert repr(plain) == (
        f"Config.local(name={plain.name!r}, bind='127.0.0.1:7946', cluster='default', seeds=[], key_ids=[], "
        "insecure_plaintext=True)"
    )
    assert repr(Config.local(meta={"a": "b"}, max_inbound_bytes_per_ip=10**9)).endswith(
        "seeds=[], meta={'a': 'b'}, key_ids=[], max_inbound_bytes_per_ip=1000000000)"
    )


def test_dir_lists_the_fields_in_order_then_the_members():
    cfg = local()
    assert cfg.__dir__() == [*FIELD_NAMES, "preset", "replace", "lan", "wan", "local"]
    # The builtin dir() sorts what __dir__ gives.
    assert dir(cfg) == sorted(cfg.__dir__())
    assert len(FIELD_NAMES) == 45


def test_a_config_is_frozen():
    cfg = local()
    for name in ["name", "probe_interval", "preset", "keys", "anything"]:
        with pytest.raises(AttributeError):
            setattr(cfg, name, 1)
        with pytest.raises(AttributeError):
            delattr(cfg, name)
    with pytest.raises(AttributeError, match="^Config has no field anything$"):
        cfg.anything  # noqa: B018
    with pytest.raises(TypeError):
        Config.lan = None
    assert cfg.probe_interval == 0.2


def test_config_is_exported():
    assert "Config" in quorvel.__all__
    assert quorvel.Config is Config


def test_configs_are_built_and_read_from_many_threads_at_once():
    import concurrent.futures

    shared = Config.wan(keys=[KEY], seeds=["db:1"], meta={"a": "b"})

    def work(i):
        own = shared.replace(cluster=f"c{i}", probe_interval=6 + i)
        return (own.cluster, own.probe_interval, repr(shared), shared.key_ids, own.__dir__()[:2])

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(work, range(64)))
    for i, (cluster, probe_interval, shown, key_ids, first) in enumerate(results):
        assert (cluster, probe_interval) == (f"c{i}", 6.0 + i)
        assert shown == repr(shared) and key_ids == shared.key_ids and first == ["name", "bind"]
