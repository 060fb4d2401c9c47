/*
 * Checks validate_config against tables of records, each built by a function and expected either
 * to be accepted or to be refused with one exact field and reason. The cases cover the encryption
 * rule, the bounds of each field, addresses that parse but cannot work, the order in which faults
 * are reported, and agreement with the core on which size setting to blame. Separate tests cover
 * the StartConfig that is built, the plaintext warning, the wiping of key memory through a heap
 * spy, and the presets.
 */
#include "net/validate_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/core_testing.h"
#include "net/log_testing.h"
#include "proto/meta_tags.h"
#include "proto/testing/heap_spy.h"

namespace quorvel::net {
namespace {

using core::testing::test_key;

// One test key satisfies the encryption rule, so the case under test is decided by the field it
// changes. The default preset is Lan.
Config keyed(Preset preset = Preset::Lan) {
  Config config = preset_config(preset, "node-1");
  config.keys.push_back(test_key(0x11));
  return config;
}

// Yields nullopt for text that does not parse, which leaves advertise unset in the "no address"
// case.
std::optional<SocketAddr> address(std::string_view text) { return parse_socket_addr(text); }

// A fault of nullopt means the record must be accepted. Otherwise the field and reason must both
// match.
struct Case {
  const char* name;
  std::function<Config()> make;
  std::optional<ConfigError> fault;  // absent: accepted
};

void run(const Case& c) {
  const Config config = c.make();
  // warn is false, so no log output depends on the case.
  const auto result = validate_config(config, false);
  if (!c.fault) {
    // gtest builds the streamed message only on failure, so error() is read only when the record
    // was refused.
    EXPECT_TRUE(result) << c.name << ": refused with " << result.error().field << " " << result.error().reason;
    return;
  }
  // ASSERT stops the case here, so error() is never read from an accepted result.
  ASSERT_FALSE(result) << c.name << ": accepted";
  EXPECT_EQ(result.error(), *c.fault) << c.name << ": got " << result.error().field << " " << result.error().reason;
}

// Builds a keyed lan record and changes it.
std::function<Config()> lan_with(std::function<void(Config&)> change) {
  // change is captured by value, so the returned maker outlives lan_with's argument and builds a
  // fresh record on each call.
  return [change] {
    Config config = keyed();
    change(config);
    return config;
  };
}

// These texts must match validate_config's strings byte for byte, because ConfigError is compared
// whole.
const ConfigError KEYS_REQUIRED{"keys", "are required unless insecure_plaintext is set, or local() binds loopback"};
const ConfigError META_KEYS{"meta", "keys must be non-empty"};
const ConfigError META_SIZE{"meta", "must encode to at most max_meta_bytes"};

TEST(ValidateConfig, KeysArePresentOrPlaintextIsAllowed) {
  // Builds a keyless record of the given preset, on the given bind, with the plaintext opt-in only
  // if asked.
  const auto keyless = [](Preset preset, std::string_view bind, bool insecure = false) {
    return [=] {
      Config config = preset_config(preset, "node-1");
      config.bind = *address(bind);
      config.insecure_plaintext = insecure;
      return config;
    };
  };
  const Case cases[] = {
      {"lan with a key", [] { return keyed(); }, std::nullopt},
      {"lan without keys", keyless(Preset::Lan, "0.0.0.0:7946"), KEYS_REQUIRED},
      {"lan without keys, insecure", keyless(Preset::Lan, "0.0.0.0:7946", true), std::nullopt},
      {"lan on loopback without keys", keyless(Preset::Lan, "127.0.0.1:7946"), KEYS_REQUIRED},
      {"wan on loopback without keys", keyless(Preset::Wan, "127.0.0.1:7946"), KEYS_REQUIRED},
      {"local on its default bind", keyless(Preset::Local, "127.0.0.1:7946"), std::nullopt},
      {"local on 127.5.5.5", keyless(Preset::Local, "127.5.5.5:1"), std::nullopt},
      {"local on ::1", keyless(Preset::Local, "[::1]:7946"), std::nullopt},
      {"local on a non-loopback address", keyless(Preset::Local, "10.0.0.1:7946"), KEYS_REQUIRED},
      {"local on the wildcard", keyless(Preset::Local, "0.0.0.0:7946"), KEYS_REQUIRED},
      {"local on an IPv4-mapped loopback", keyless(Preset::Local, "[::ffff:127.0.0.1]:7946"), KEYS_REQUIRED},
      {"local on ::2", keyless(Preset::Local, "[::2]:7946"), KEYS_REQUIRED},
  };
  for (const Case& c : cases) run(c);
}

TEST(ValidateConfig, ChecksEachBindingFieldWithItsPair) {
  // 62 ASCII letters plus two two-byte letters give 64 characters in 66 bytes, so a byte limit
  // refuses the name that a character limit would accept.
  const std::string accented_64_chars = std::string(62, 'n') + "\xc3\xa9\xc3\xa9";  // 64 characters, 66 bytes
  // The cases come in boundary pairs: 64 and 65 bytes of name, a per-IP byte budget of frame + 4
  // and frame + 3, and a tcp_header_timeout of zero against one nanosecond. A repeated meta key is
  // refused with the same reason as an empty one.
  const Case cases[] = {
      {"64-byte name", lan_with([](Config& c) { c.name.assign(64, 'n'); }), std::nullopt},
      {"65-byte name", lan_with([](Config& c) { c.name.assign(65, 'n'); }), ConfigError{"name", "must be 1 to 64 bytes"}},
      {"empty name", lan_with([](Config& c) { c.name.clear(); }), ConfigError{"name", "must be 1 to 64 bytes"}},
      {"64 characters in 66 bytes", lan_with([=](Config& c) { c.name = accented_64_chars; }),
       ConfigError{"name", "must be 1 to 64 bytes"}},
      {"meta with an empty key", lan_with([](Config& c) { c.meta = {{"a", "1"}, {"", "2"}}; }), META_KEYS},
      {"meta with a repeated key", lan_with([](Config& c) { c.meta = {{"a", "1"}, {"b", "2"}, {"a", "3"}}; }),
       META_KEYS},
      {"meta with an empty value", lan_with([](Config& c) { c.meta = {{"a", ""}}; }), std::nullopt},
      // 1 + 1 + 2 + 508 bytes: exactly the 512 of max_meta_bytes.
      {"meta of exactly max_meta_bytes", lan_with([](Config& c) { c.meta = {{"k", std::string(508, 'v')}}; }),
       std::nullopt},
      {"meta one byte over", lan_with([](Config& c) { c.meta = {{"k", std::string(509, 'v')}}; }), META_SIZE},
      {"meta over in its second pair",
       lan_with([](Config& c) { c.meta = {{"a", std::string(300, 'v')}, {"b", std::string(300, 'v')}}; }),
       META_SIZE},
      {"zero runtime_threads", lan_with([](Config& c) { c.runtime_threads = 0; }),
       ConfigError{"runtime_threads", "must be at least 1"}},
      {"zero max_inbound_streams", lan_with([](Config& c) { c.max_inbound_streams = 0; }),
       ConfigError{"max_inbound_streams", "must be at least 1"}},
      {"zero max_inbound_streams_per_ip", lan_with([](Config& c) { c.max_inbound_streams_per_ip = 0; }),
       ConfigError{"max_inbound_streams_per_ip", "must be at least 1"}},
      {"inbound bytes hold one frame and its prefix",
       lan_with([](Config& c) { c.max_inbound_bytes_per_ip = c.core.max_stream_frame + 4; }), std::nullopt},
      {"inbound bytes one short",
       lan_with([](Config& c) { c.max_inbound_bytes_per_ip = c.core.max_stream_frame + 3; }),
       ConfigError{"max_inbound_bytes_per_ip", "must hold one max_stream_frame frame and its 4-byte length prefix"}},
      {"zero tcp_header_timeout", lan_with([](Config& c) { c.tcp_header_timeout = {}; }),
       ConfigError{"tcp_header_timeout", "must be positive"}},
      {"one-nanosecond tcp_header_timeout", lan_with([](Config& c) { c.tcp_header_timeout = {0, 1}; }),
       std::nullopt},
      {"zero event_buffer", lan_with([](Config& c) { c.event_buffer = 0; }),
       ConfigError{"event_buffer", "must be at least 1"}},
  };
  for (const Case& c : cases) run(c);
}

// Addresses that parse but cannot work as given: a seed host that the
// resolver reads as another address, an advertised port that nothing
// listens on, a link-local bind that names no interface.
TEST(ValidateConfig, RefusesAddressesThatMeanSomethingElse) {
  // The first seed is a valid literal, so the second one alone decides the case. This also shows
  // that a refusal is found beyond the first seed.
  const auto seeded = [](std::string_view seed) {
    return lan_with([seed](Config& c) { c.seeds = {*parse_seed("10.0.0.1:1"), *parse_seed(seed)}; });
  };
  // The reason that seed_refusal gives. It is passed through under the field "seeds".
  const ConfigError numeric{"seeds",
                            "must not hold a host of numbers only, such as 010.0.0.1 or 1.2.3, unless it is a plain "
                            "IP address: the resolver would read it as another address"};
  const auto advertised = [](std::string_view text) {
    return lan_with([text](Config& c) { c.advertise = address(text); });
  };
  // The text is dereferenced, so every bind in these cases must parse.
  const auto bound = [](std::string_view text) { return lan_with([text](Config& c) { c.bind = *address(text); }); };
  const ConfigError advertised_port_0{"advertise", "must have a port other than 0"};
  const ConfigError seed_port_0{"seeds", "must have a port other than 0"};
  const ConfigError unreachable{"advertise",
                                "must be an address that peers can reach, not an unspecified, broadcast or multicast "
                                "one"};
  const ConfigError needs_scope{"bind", "is a link-local address and needs its scope id after \"%\""};
  const Case cases[] = {
      {"octal seed host", seeded("010.0.0.1:7301"), numeric},
      {"seed host of three numbers", seeded("1.2.3:7301"), numeric},
      {"hexadecimal seed host", seeded("0x0a.1:7301"), numeric},
      {"upper-case hexadecimal seed host", seeded("0X7F.1:7301"), numeric},
      {"octal loopback seed host", seeded("0177.0.0.1:7301"), numeric},
      {"one number as a seed host", seeded("2130706433:7301"), numeric},
      {"numeric seed host with a trailing dot", seeded("1.2.3.:+7301"), numeric},
      {"a literal with a trailing dot is that literal", seeded("10.0.0.1.:7301"), std::nullopt},
      {"a literal with a signed port is that literal", seeded("10.0.0.1:+7301"), std::nullopt},
      {"seed literal", seeded("10.0.0.2:7301"), std::nullopt},
      {"seed name with a number label", seeded("node1.example:7301"), std::nullopt},
      {"seed name of hex letters", seeded("cafe.de:7301"), std::nullopt},
      {"seed name that starts with digits", seeded("123abc.example:7301"), std::nullopt},
      {"seed label 0x alone", seeded("0x.1:7301"), std::nullopt},
      {"seed label 0x and no hex", seeded("0xg.1:7301"), std::nullopt},
      {"seed literal with port 0", seeded("127.0.0.1:0"), seed_port_0},
      {"IPv6 seed literal with port 0", seeded("[::1]:0"), seed_port_0},
      {"seed host with port 0", seeded("db.example:0"), seed_port_0},
      {"seed host with a signed port 0", seeded("db.example:+000"), seed_port_0},
      {"advertised port 0", advertised("192.0.2.1:0"), advertised_port_0},
      {"advertised IPv6 port 0", advertised("[2001:db8::1]:0"), advertised_port_0},
      {"advertised port 1", advertised("192.0.2.1:1"), std::nullopt},
      {"no advertised address", advertised("no address"), std::nullopt},
      {"advertised unspecified address", advertised("0.0.0.0:7201"), unreachable},
      {"advertised IPv6 unspecified address", advertised("[::]:7201"), unreachable},
      {"advertised IPv4-mapped unspecified address", advertised("[::ffff:0.0.0.0]:7201"), unreachable},
      {"advertised broadcast", advertised("255.255.255.255:7201"), unreachable},
      {"advertised IPv4-mapped broadcast", advertised("[::ffff:255.255.255.255]:7201"), unreachable},
      {"advertised multicast", advertised("224.0.0.1:7201"), unreachable},
      {"advertised multicast at the end of 224.0.0.0/4", advertised("239.255.255.255:7201"), unreachable},
      {"advertised IPv4-mapped multicast", advertised("[::ffff:224.0.0.1]:7201"), unreachable},
      {"advertised IPv6 multicast", advertised("[ff02::1]:7201"), unreachable},
      {"advertised IPv6 multicast with a scope", advertised("[ff02::1%1]:7201"), unreachable},
      {"advertised address other than the bind", advertised("10.0.0.9:7201"), std::nullopt},
      {"advertised address below 224.0.0.0/4", advertised("223.255.255.255:7201"), std::nullopt},
      {"advertised address above 224.0.0.0/4", advertised("240.0.0.1:7201"), std::nullopt},
      {"advertised address one below broadcast", advertised("255.255.255.254:7201"), std::nullopt},
      {"advertised IPv6 loopback", advertised("[::1]:7201"), std::nullopt},
      {"advertised IPv4-mapped unicast", advertised("[::ffff:10.0.0.9]:7201"), std::nullopt},
      {"advertised IPv6 below ff00::/8", advertised("[feff::1]:7201"), std::nullopt},
      {"link-local bind without scope", bound("[fe80::1]:0"), needs_scope},
      {"link-local bind at the end of fe80::/10", bound("[febf::1]:7946"), needs_scope},
      {"link-local bind with scope", bound("[fe80::1%1]:0"), std::nullopt},
      {"site-local bind", bound("[fec0::1]:0"), std::nullopt},
      {"IPv4 link-local bind", bound("169.254.0.1:0"), std::nullopt},
  };
  for (const Case& c : cases) run(c);
}

// Each case breaks two fields, and only the one checked earlier may be reported.
TEST(ValidateConfig, ReportsTheFirstFaultInCheckOrder) {
  const Case cases[] = {
      {"keys before the core settings", [] {
         // Keyless on Lan with a zero probe_interval. The key rule runs before the core check, so
         // KEYS_REQUIRED wins.
         Config config = preset_config(Preset::Lan, "n");
         config.core.probe_interval = {};
         return config;
       },
       KEYS_REQUIRED},
      {"core settings before the name", lan_with([](Config& c) {
         c.name.clear();
         // A zero join_retries is reported under the core's own field name, ahead of the empty
         // name.
         c.core.join_retries = 0;
       }),
       ConfigError{"join_retries", "must be at least 1"}},
      {"name before runtime_threads", lan_with([](Config& c) {
         c.name.clear();
         c.runtime_threads = 0;
       }),
       ConfigError{"name", "must be 1 to 64 bytes"}},
      {"meta before runtime_threads", lan_with([](Config& c) {
         c.meta = {{"", ""}};
         c.runtime_threads = 0;
       }),
       META_KEYS},
      {"max_inbound_streams before event_buffer", lan_with([](Config& c) {
         c.max_inbound_streams = 0;
         c.event_buffer = 0;
       }),
       ConfigError{"max_inbound_streams", "must be at least 1"}},
  };
  for (const Case& c : cases) run(c);
}

// Where two size settings no longer fit each other, the core blames one of
// them by whether the other still has its shipped default. The binding must
// pass that verdict on unchanged.
TEST(ValidateConfig, AgreesWithTheCoreOnWhichSizeSettingToBlame) {
  // field is the setting that the core is expected to blame.
  struct BlameCase {
    const char* name;
    std::function<void(core::CoreConfig&)> change;
    std::string_view field;
  };
  const BlameCase cases[] = {
      {"one more meta byte at 1400", [](core::CoreConfig& c) { c.max_meta_bytes = 1092; }, "max_meta_bytes"},
      {"the same fault at 1399",
       [](core::CoreConfig& c) {
         c.max_meta_bytes = 1092;
         c.udp_max_payload = 1399;
       },
       "udp_max_payload"},
      {"one more message byte at 8388608", [](core::CoreConfig& c) { c.max_user_message = 8388404; },
       "max_user_message"},
      {"a frame limit one below 8388608",
       [](core::CoreConfig& c) {
         c.max_user_message = 8388403;
         c.max_stream_frame = 8388607;
       },
       "max_stream_frame"},
      {"one more broadcast byte", [](core::CoreConfig& c) { c.max_user_broadcast = 1109; }, "max_user_broadcast"},
      {"keyed limit 50", [](core::CoreConfig& c) { c.udp_max_payload = 50; }, "limits"},
  };
  for (const BlameCase& c : cases) {
    Config config = keyed();
    c.change(config.core);
    // Reproduces what validate_config hands the core: a copy of the settings plus the keys.
    core::CoreConfig settings = copy_core_settings(config.core);
    // validate_config adds the record's keys before the core check, so the direct check needs a
    // key as well. emplace creates the key list, which is empty until now.
    settings.keys.emplace().push_back(test_key(0x11));
    const auto core_verdict = core::validate_core_config(settings);
    const auto verdict = validate_config(config, false);
    ASSERT_FALSE(core_verdict) << c.name;
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_EQ(core_verdict.error().field, c.field) << c.name;
    // Field and message must both equal the core's verdict, which shows it is passed on rather
    // than replaced.
    EXPECT_EQ(verdict.error().field, core_verdict.error().field) << c.name;
    EXPECT_EQ(verdict.error().reason, core_verdict.error().message) << c.name;
  }
}

TEST(ValidateConfig, BuildsTheStartSettings) {
  Config config = keyed();
  config.keys.push_back(test_key(0x22));
  // With keys present the opt-in has no effect, and both keys must reach start.core.
  config.insecure_plaintext = true;  // ignored with keys
  config.meta = {{"zone", "a"}, {"rack", ""}};
  for (const char* seed : {"db.example:7946", "10.0.0.2:7946", "[::1]:1", "other:2"}) {
    config.seeds.push_back(*parse_seed(seed));
  }
  config.advertise = address("192.0.2.1:9000");
  config.max_inbound_bytes_per_ip = 1u << 30;
  const auto start = validate_config(config, false);
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->core.keys.has_value());
  ASSERT_EQ(start->core.keys->size(), 2u);
  EXPECT_TRUE(proto::same_key(start->core.keys->at(0), config.keys[0]));
  EXPECT_TRUE(proto::same_key(start->core.keys->at(1), config.keys[1]));
  EXPECT_EQ(start->name, "node-1");
  const std::vector<std::pair<std::string, std::string>> pairs{{"zone", "a"}, {"rack", ""}};
  // The encoded meta must decode to the same pairs in the same order, including the empty value.
  EXPECT_EQ(proto::decode_meta_pairs(start->meta), pairs);
  EXPECT_TRUE(proto::check_meta_tags(start->meta));
  // Literals keep their order in their own list, and [::1]:1 counts as a literal, not a host.
  EXPECT_EQ(start->literal_seeds, (std::vector{*address("10.0.0.2:7946"), *address("[::1]:1")}));
  EXPECT_EQ(start->host_seeds, (std::vector<HostSeed>{{"db.example", 7946}, {"other", 2}}));
  EXPECT_EQ(start->advertise, address("192.0.2.1:9000"));
  EXPECT_EQ(start->bind, address("0.0.0.0:7946"));
  EXPECT_EQ(start->max_inbound_bytes_per_ip, 1u << 30);
  // The Lan preset's defaults for the fields this record leaves alone come through unchanged.
  EXPECT_EQ(start->max_inbound_streams, 64u);
  EXPECT_EQ(start->max_inbound_streams_per_ip, 16u);
  EXPECT_EQ(start->event_buffer, 1024u);
  EXPECT_EQ(start->resolve_timeout, core::Duration::from_secs(30));
  EXPECT_EQ(start->tcp_header_timeout, core::Duration::from_secs(1));
  // Core settings other than the keys are copied from the record.
  EXPECT_EQ(start->core.probe_interval, config.core.probe_interval);
  EXPECT_EQ(start->core.cluster, config.core.cluster);

  Config local = preset_config(Preset::Local, "n");
  const auto plaintext = validate_config(local, false);
  ASSERT_TRUE(plaintext);
  EXPECT_FALSE(plaintext->core.keys.has_value());
  EXPECT_TRUE(plaintext->meta.empty());
}

// Each record as "target: message".
std::vector<std::string> logged_lines(const testing::LogCapture& capture) {
  std::vector<std::string> lines;
  // Joins target and message so that a whole line can be compared against the exact warning.
  for (const testing::LogRecord& record : capture.records()) lines.push_back(record.target + ": " + record.message);
  return lines;
}

TEST(ValidateConfig, WarnsAboutPlaintextOnlyWhenAskedAndOnlyWithoutKeys) {
  struct WarnCase {
    const char* name;
    bool has_keys;
    bool insecure;
    bool warn;
    bool logged;
  };
  // Only the first case logs. Keys suppress the warning, and the keyless loopback Local case
  // passes through the loopback branch, which never warns.
  const WarnCase cases[] = {
      {"asked, keyless, insecure", false, true, true, true},
      {"not asked", false, true, false, false},
      {"keys given as well", true, true, true, false},
      {"local loopback without insecure", false, false, true, false},
  };
  for (const WarnCase& c : cases) {
    // The Local preset's default bind is loopback, so every case is accepted whatever its key and
    // opt-in settings.
    Config config = preset_config(Preset::Local, "n");
    if (c.has_keys) config.keys.push_back(test_key(1));
    config.insecure_plaintext = c.insecure;
    // A new capture for each case keeps one case's records out of the next.
    testing::LogCapture capture;
    ASSERT_TRUE(validate_config(config, c.warn)) << c.name;
    const std::vector<std::string> expected =
        c.logged ? std::vector<std::string>{"_quorvel::config: running without encryption: insecure_plaintext is set"}
                 : std::vector<std::string>{};
    EXPECT_EQ(logged_lines(capture), expected) << c.name;
  }
}

// Every key block of a record, of its copies and of the start settings made
// from it is zero when it is freed, on success and on a refusal alike.
TEST(ConfigKeys, AreWipedWhenEveryCopyGoes) {
  Config config = preset_config(Preset::Lan, "n");
  for (std::uint8_t fill : {0xA1, 0xA2, 0xA3}) config.keys.push_back(test_key(fill));
  proto::testing::HeapSpy spy;
  const auto watch_keys = [&](const std::vector<proto::Key>& keys) {
    // Each key's block of KEY_LEN bytes is watched until it is freed.
    for (const proto::Key& key : keys) spy.watch(key.bytes().data(), proto::KEY_LEN);
  };
  watch_keys(config.keys);
  {
    const Config copy = copy_config(config);
    watch_keys(copy.keys);
    const auto start = validate_config(copy, false);
    ASSERT_TRUE(start);
    watch_keys(*start->core.keys);

    // Refused by the core's first checks, before anything but the keys is
    // 32 bytes long: every such block from here on is a key copy.
    Config refused = copy_config(config);
    refused.core.probe_interval = {};
    watch_keys(refused.keys);
    // From here on, any new block of KEY_LEN bytes is watched too. This catches the key copies
    // that validate_config makes for the refused record.
    spy.watch_new_blocks(proto::KEY_LEN);
    ASSERT_FALSE(validate_config(refused, false));
    // Stops watching new blocks once the refused validation has returned.
    spy.watch_new_blocks(0);
  }
  config.keys.clear();
  // Three keys in five places: the record, its copy, the start settings, the refused record, and
  // the copies made while the refused record was validated.
  EXPECT_EQ(spy.watched_freed(), 3u * 5u);
  EXPECT_EQ(spy.freed_unwiped(), 0u);
}

TEST(ConfigPresets, DifferOnlyWhereThePresetsSay) {
  const Config lan = preset_config(Preset::Lan, "n");
  const Config wan = preset_config(Preset::Wan, "n");
  const Config local = preset_config(Preset::Local, "n");
  // Local differs from the others in its bind.
  EXPECT_EQ(to_string(lan.bind), "0.0.0.0:7946");
  EXPECT_EQ(to_string(wan.bind), "0.0.0.0:7946");
  EXPECT_EQ(to_string(local.bind), "127.0.0.1:7946");
  EXPECT_EQ(wan.core.probe_interval, core::Duration::from_secs(5));
  EXPECT_EQ(local.core.probe_timeout, core::Duration::from_millis(100));
  EXPECT_FALSE(local.core.tcp_fallback_ping);
  EXPECT_TRUE(lan.core.tcp_fallback_ping);
  EXPECT_EQ(local.core.gossip_interval, lan.core.gossip_interval);
  // Every preset passes the core's own check as it stands.
  for (const Config* config : {&lan, &wan, &local}) {
    // Presets carry no keys, so one is added to reach the core check as validate_config would.
    core::CoreConfig settings = copy_core_settings(config->core);
    settings.keys.emplace().push_back(test_key(7));
    EXPECT_TRUE(core::validate_core_config(settings)) << preset_text(config->preset);
  }
}

}  // namespace
}  // namespace quorvel::net
