#include "protocol.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "switch_on.hpp"

using namespace topos;
using Bytes = std::vector<std::uint8_t>;

namespace {

type1::Packet packet(Bytes bytes) {
    type1::Packet p;
    p.size = bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        p.bytes[i] = bytes[i];
    return p;
}

// Frames `stream` fed in chunks that end at the given cut points.
std::vector<type1::Packet> frame_in_chunks(const Bytes &stream,
                                           const std::vector<std::size_t> &cuts) {
    type1::Framer framer;
    std::vector<type1::Packet> out;
    std::size_t start = 0;
    auto feed = [&](std::size_t end) {
        for (std::size_t i = start; i < end; ++i)
            if (auto p = framer.push(stream[i]))
                out.push_back(*p);
        start = end;
    };
    for (std::size_t cut : cuts)
        feed(cut);
    feed(stream.size());
    return out;
}

}  // namespace

TEST(Type1Framer, GoldenSequences) {
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<type1::Packet> want;
    };
    const Case cases[] = {
        {"report", {0x80, 0x7F, 0x1F, 0x7F, 0x1F}, {packet({0x80, 0x7F, 0x1F, 0x7F, 0x1F})}},
        {"reply 0x90 has one byte",
         {0x90, 0x05, 0x81, 1, 2, 3, 4},
         {packet({0x90, 0x05}), packet({0x81, 1, 2, 3, 4})}},
        {"reply 0xB0 has one byte", {0xB0, 0x0D}, {packet({0xB0, 0x0D})}},
        {"stray payload bytes before a header are dropped",
         {0x05, 0x7F, 0x82, 0, 0, 0, 0},
         {packet({0x82, 0, 0, 0, 0})}},
        {"a header inside a packet starts afresh",
         {0x80, 0x10, 0x81, 1, 2, 3, 4},
         {packet({0x81, 1, 2, 3, 4})}},
        {"an unfinished packet yields nothing", {0x80, 0x10, 0x08}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_in_chunks(c.stream, {}), c.want);
    }
}

TEST(Type1Framer, WantedCountsTheMissingBytes) {
    type1::Framer framer;
    EXPECT_EQ(framer.wanted(), 1u);
    framer.push(0x80);
    EXPECT_EQ(framer.wanted(), 4u);
    framer.push(0x01);
    EXPECT_EQ(framer.wanted(), 3u);
    framer.push(0xA0);  // a reply header replaces the report
    EXPECT_EQ(framer.wanted(), 1u);
    EXPECT_FALSE(framer.idle());
    EXPECT_TRUE(framer.push(0x0C).has_value());
    EXPECT_TRUE(framer.idle());
}

// Any split of a stream into chunks gives the same packets as the whole.
TEST(Type1Framer, AnySplitGivesTheSamePackets) {
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 500; ++round) {
        Bytes stream(1 + rng() % 60);
        for (auto &b : stream)
            b = static_cast<std::uint8_t>(byte(rng));
        const auto whole = frame_in_chunks(stream, {});
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < stream.size(); ++i)
            if (rng() % 3 == 0)
                cuts.push_back(i);
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(frame_in_chunks(stream, cuts), whole);
    }
}

TEST(Type1Report, Decodes) {
    using S = type1::Status;
    struct Case {
        Bytes bytes;
        type1::Report want;
    };
    const Case cases[] = {
        {{0x80, 0x7F, 0x1F, 0x7F, 0x1F}, {4095, 4095, S::Press}},
        {{0x80, 0x00, 0x20, 0x00, 0x20}, {4096, 4096, S::Press}},
        {{0x80, 0x10, 0x08, 0x20, 0x04}, {1040, 544, S::Press}},
        {{0x82, 0x7F, 0x7F, 0x7F, 0x7F}, {16383, 16383, S::Release}},
        {{0x81, 0x01, 0x00, 0x02, 0x00}, {1, 2, S::Position}},
        {{0x83, 0x00, 0x00, 0x00, 0x00}, {0, 0, S::Position}},
        {{0x87, 0x00, 0x00, 0x00, 0x00}, {0, 0, S::Position}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(type1::decode_report(packet(c.bytes)), c.want) << int(c.bytes[0]);
}

// The switch-on as the wire and the clock see it: each command is the
// lead byte, a pause, the command, a wait for the reply.
TEST(Type1Commands, SwitchOnSteps) {
    std::vector<std::string> wire;
    for (const type1::Step &step : type1::switch_on_steps(20)) {
        char text[32];
        switch (step.kind) {
            case type1::Step::Kind::Lead: wire.push_back("FF"); break;
            case type1::Step::Kind::Pause:
                wire.push_back("pause " + std::to_string(step.ms));
                break;
            case type1::Step::Kind::Send:
                std::snprintf(text, sizeof text, step.size == 1 ? "%02X" : "%02X %02X",
                              step.bytes[0], step.bytes[1]);
                wire.push_back(text);
                break;
            case type1::Step::Kind::Reply:
                wire.push_back("reply within " + std::to_string(step.ms));
                break;
        }
    }
    EXPECT_EQ(wire, (std::vector<std::string>{"FF", "pause 100", "81", "reply within 200", "FF",
                                              "pause 100", "8B 14", "reply within 200"}));
    EXPECT_TRUE(type1::must_succeed(type1::switch_on_steps(20)[0].command));
    EXPECT_FALSE(type1::must_succeed(type1::switch_on_steps(20)[4].command));
}

// The reply among what comes back: reports of a finger and stray bytes
// first are passed over; the byte after a reply header is its code.
TEST(Type1Commands, ReplyAmongOtherBytes) {
    struct Case {
        const char *name;
        Bytes stream;
        std::optional<type1::Reply> want;
    };
    const Case cases[] = {
        {"reply", {0x90, 0x00}, type1::Reply{0x90, 0x00}},
        {"reports first",
         {0x80, 1, 0, 1, 0, 0x81, 2, 0, 2, 0, 0x90, 0x0D},
         type1::Reply{0x90, 0x0D}},
        {"stray bytes first", {0x10, 0x7F, 0xA0, 0x02}, type1::Reply{0xA0, 0x02}},
        {"a code with bit 7", {0xB0, 0xFF}, type1::Reply{0xB0, 0xFF}},
        {"bit 7 clear", {0x10, 0x00}, std::nullopt},
        {"a header alone", {0x90}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        type1::ReplyScanner scanner;
        std::optional<type1::Reply> got;
        for (std::uint8_t b : c.stream)
            if (!got)
                got = scanner.push(b);
        EXPECT_EQ(got, c.want);
    }
}

TEST(Type1Replies, ErrorClass) {
    std::vector<int> errors;
    for (int code = 0; code < 256; ++code)
        if (type1::is_error_reply(static_cast<std::uint8_t>(code)))
            errors.push_back(code);
    EXPECT_EQ(errors, (std::vector<int>{1, 10, 11, 12, 14, 15, 16, 17, 18}));
}

TEST(Type0Report, Decodes) {
    using S = type0::Status;
    struct Case {
        const char *text;
        std::optional<type0::Report> want;
    };
    const Case cases[] = {
        {"T1234,0567", type0::Report{1234, 567, S::Touch}},    // 'T' = 0x54
        {"R1234;0567", type0::Report{1234, 567, S::Release}},  // 'R' = 0x52
        {"V  12x-034", type0::Report{12, -34, S::Touch}},      // 'V' = 0x56: touch wins
        {"P12ab 9zzz", type0::Report{12, 9, S::Position}},     // 'P' = 0x50
        {"@    ,    ", type0::Report{0, 0, S::Position}},      // 0x40, no digits
        {" 1234,0567", std::nullopt},                          // 0x20
        {"\x01"
         "1234,0567",
         std::nullopt},
    };
    for (const Case &c : cases) {
        std::array<std::uint8_t, 10> bytes{};
        for (int i = 0; i < 10; ++i)
            bytes[i] = static_cast<std::uint8_t>(c.text[i]);
        EXPECT_EQ(type0::decode_report(bytes), c.want) << c.text;
    }
}

// Feeds what one read found to a type-0 framer, as the driver takes it (no
// more than the report in progress lacks at a time); adds the reports it
// completes.
void feed_read(type0::Framer &framer, std::string_view read, std::vector<std::string> &reports) {
    const std::vector<std::uint8_t> bytes(read.begin(), read.end());
    for (auto rest = std::span(bytes); !rest.empty();) {
        const auto taken = rest.first(std::min(rest.size(), framer.wanted()));
        if (const auto report = framer.feed(taken))
            reports.emplace_back(report->begin(), report->end());
        rest = rest.subspan(taken.size());
    }
}

// The reports a type-0 framer finds in a stream fed in reads of `read`
// bytes (a byte at a time by default).
std::vector<std::string> type0_reports(std::string_view stream, std::size_t read = 1) {
    type0::Framer framer;
    std::vector<std::string> reports;
    for (std::size_t at = 0; at < stream.size(); at += read)
        feed_read(framer, stream.substr(at, read), reports);
    return reports;
}

TEST(Type0Framer, FindsReportsAndKeepsStep) {
    struct Case {
        const char *name;
        std::string stream;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"two reports", "T1234,0567R0001,0002", {"T1234,0567", "R0001,0002"}},
        {"blanks and signs", "T  -1,+012", {"T  -1,+012"}},
        {"two stray digits first", "67T1234,0567R1234,0567", {"T1234,0567", "R1234,0567"}},
        {"opened mid-report", "34,0567T1234,0567", {"T1234,0567"}},
        {"a field that is no number", "T12a4,0567T1234,0567", {"T1234,0567"}},
        {"a sign after digits", "T12-4,0567P0001,0001", {"P0001,0001"}},
        {"a field without digits", "T    ,0567R0001,0001", {"R0001,0001"}},
        {"a status byte in a field starts over", "T12R0001,0002", {"R0001,0002"}},
        {"no valid status byte",
         " 1234,0567\x01"
         "1234,0567",
         {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(type0_reports(c.stream), c.want) << c.name;
        // In larger reads, where a whole report at hand is taken at once.
        for (std::size_t read : {std::size_t{10}, std::size_t{13}, c.stream.size()})
            EXPECT_EQ(type0_reports(c.stream, read), c.want) << c.name << ", reads of " << read;
    }
}

// A report cut short looks like the start of a longer one: only a pause
// after it tells them apart, and only a pause the reader saw: bytes that a
// read finds waiting came in time, however late the reader came for them.
TEST(Type0Framer, DropsAPartialReportOnlyAfterTheLineWasSeenQuiet) {
    // What a reader saw, in order: the bytes a read found waiting, or (with
    // no bytes) a read at `at` ms that found none.
    struct Seen {
        std::string bytes;
        std::uint32_t at = 0;
    };
    struct Case {
        const char *name;
        std::vector<Seen> seen;
        std::vector<std::string> reports;
        std::vector<std::uint32_t> look_again;  // what each empty read answered
    };
    const Case cases[] = {
        {"seen quiet for longer than a report takes",
         {{"R1234"}, {"", 0}, {"", 51}, {"T1234,0567"}},
         {"T1234,0567"},
         {51, 0}},
        {"seen quiet for no longer",
         {{"R1234"}, {"", 0}, {"", 50}, {"T1234,0567"}},
         {"R1234T1234"},
         {51, 1}},
        {"the rest found waiting by a late reader",
         {{"R12"}, {"", 0}, {"34,0567"}},
         {"R1234,0567"},
         {51}},
        {"a byte between two looks starts the quiet afresh",
         {{"R12"}, {"", 0}, {"3"}, {"", 40}, {"", 80}, {"4,0567"}},
         {"R1234,0567"},
         {51, 51, 11}},
        {"a quiet line between reports",
         {{"T1234,0567"}, {"", 0}, {"", 500}, {"R1234,0567"}},
         {"T1234,0567", "R1234,0567"},
         {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        type0::Framer framer;
        std::vector<std::string> reports;
        std::vector<std::uint32_t> look_again;
        for (const Seen &s : c.seen) {
            if (s.bytes.empty()) {
                look_again.push_back(framer.quiet(0xFFFFFFE0u + s.at));  // the clock wraps
                continue;
            }
            feed_read(framer, s.bytes, reports);
        }
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(look_again, c.look_again);
    }
}
