/*
 * Drives an XML stream processor from both sides and checks what comes out. Bytes appended to the
 * incoming buffer turn into messages, an element plus the content bytes its ContentLength
 * announces, and messages queued on the outgoing side turn back into bytes on the transport. The
 * processor acts when an endpoint's notify is called, so the tests first put data in and then
 * notify. The fixture also observes the log, because the reasons for errors and the sizes are
 * checked through log records, while a testing dispatcher holds the posted state notices for
 * counting.
 */
#include "krel_xml_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "detail/krel_xml_stream_log.h"
#include "krel_xml_writer.h"
#include "xml_test_support.h"

using krel::protocol::xml_stream::max_message_size;
using krel::protocol::xml_stream::message;
using krel::protocol::xml_stream::message_endpoint;
using krel::protocol::xml_stream::processor;
using xml_test::str;
using xml_test::view;

namespace {

class XmlStream : public testing::Test, public krel::protocol::xml_stream::hidden::log_observer {
protected:
    void SetUp() override {
        // The observer is process-wide, so the one replaced here is kept for TearDown to put back;
        // otherwise it would go on pointing at a destroyed fixture.
        _previous = krel::protocol::xml_stream::hidden::set_log_observer(this);
        p.application = &app;
        p.transport = &wire;
        // The callbacks only count. Delivered messages stay queued in app until a test takes them,
        // so app.size() and app_calls can be checked separately.
        app.notify = krel::callback<void()>([this] { ++app_calls; });
        wire.notify = krel::callback<void()>([this] { ++wire_calls; });
        // An empty message is enough: entering the error state posts it to the dispatcher, where
        // the tests count it.
        p.state_notice() = krel::make_message([] {});
    }
    void TearDown() override { krel::protocol::xml_stream::hidden::set_log_observer(_previous); }

    // Flattens the fields into "key=value;" in the order they arrive, so a test can match one
    // field by substring or the whole list by equality.
    void logged(const krel::protocol::xml_stream::hidden::log_record& r) override {
        entry e;
        e.level = r.level;
        e.message = str(r.message);
        for (const auto& f : r.fields)
            e.fields += std::string(f.key) + "=" + str(f.value) + ";";
        e.details = str(r.details);
        e.correlation = str(r.correlation);
        log.push_back(e);
    }

    void feed(const std::string& bytes) {
        p.incoming().buffer.append(view(bytes));
        p.incoming().notify();
    }

    std::vector<message> take_all() {
        std::vector<message> out;
        while (!app.empty())
            out.push_back(app.pop_front());
        return out;
    }

    // The entries whose fields hold `text`.
    int entries_with(const std::string& text) const {
        int n = 0;
        // Adds 0 or 1 per entry, so an entry that holds the text twice still counts once.
        for (const auto& e : log)
            n += e.fields.find(text) != std::string::npos;
        return n;
    }

    struct entry {
        std::int32_t level;
        std::string message, fields, details, correlation;
    };

    // Must stay declared before p, whose initializer uses it: members are initialized in order of
    // declaration.
    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher =
        krel::make_shared<krel::message::testing_dispatcher>();
    processor p{"owner", dispatcher};
    message_endpoint<message> app;
    krel::protocol::xml_stream::byte_endpoint wire;
    int app_calls = 0;
    int wire_calls = 0;
    std::vector<entry> log;

private:
    krel::protocol::xml_stream::hidden::log_observer* _previous = nullptr;
};

// An element of exactly `size` bytes announcing `content_length` bytes of content.
std::string element_of_size(std::size_t size, std::int64_t content_length) {
    // The padding fills what head and tail leave over. For size 1000 and a seven-digit length,
    // head takes 32 bytes and tail 3, which leaves 965. size must be at least head plus tail, or
    // the unsigned subtraction wraps.
    std::string head = "<m ContentLength=\"" + std::to_string(content_length) + "\" pad=\"";
    const std::string tail = "\"/>";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

} // namespace

TEST_F(XmlStream, TwoMessagesInOneChunkAreDeliveredInOneRun) {
    feed("<a x='1'/><b ContentLength='3'>text</b>abc");
    // One notify leads to one call of the application, however many messages the run completed.
    EXPECT_EQ(app_calls, 1);
    const auto got = take_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(str(krel::xml::to_string(got[0].xml)), "<a x=\"1\"/>");
    EXPECT_EQ(str(krel::xml::to_string(got[1].xml)), "<b/>") << "ContentLength is removed on delivery";
    EXPECT_EQ(str(got[1].content), "abc");
    EXPECT_TRUE(p.incoming().buffer.empty());
    EXPECT_EQ(p.state(), processor::ready);
}

TEST_F(XmlStream, SplitElementsAndContentAreDeliveredWhenComplete) {
    feed("<a><b>te");
    EXPECT_EQ(app_calls, 0);
    feed("xt</b></a>");
    ASSERT_EQ(app.size(), 1);
    EXPECT_EQ(str(app.front().xml.nodes[0].data), "text");
    (void)take_all();

    feed("<c ContentLength='10'/>01");
    feed("2345");
    // Six of the ten announced bytes have arrived, so the finished element is held back. The next
    // feed brings the last four and a second whole message behind them.
    EXPECT_EQ(app.size(), 0);
    feed("6789<d/>");
    const auto got = take_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(str(got[0].content), "0123456789");
    EXPECT_EQ(str(got[1].xml.name), "d");
    // One call for the first message and one for the run that delivered two; feeds that completed
    // nothing made no call.
    EXPECT_EQ(app_calls, 2);

    // Byte by byte, with bytes to ignore between messages.
    const std::string stream = "  <e ContentLength=\"2\" k='v'/>xy\r\n<f/>junk<g>&amp;</g>";
    for (char c : stream)
        feed(std::string(1, c));
    const auto more = take_all();
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(str(more[0].content), "xy");
    EXPECT_EQ(str(more[0].xml.attributes.value_of("k")), "v");
    EXPECT_EQ(str(more[2].xml.name), "g");
}

TEST_F(XmlStream, ZeroContentLengthNeedsNoWaiting) {
    feed("<a ContentLength='0' z='1'/>");
    const auto got = take_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].content.empty());
    EXPECT_EQ(str(krel::xml::to_string(got[0].xml)), "<a z=\"1\"/>");
}

TEST_F(XmlStream, TextDirectlyInTheTopLevelElementIsDropped) {
    feed("<a> top <b> nested </b> more </a>");
    const auto got = take_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].xml.data.empty());
    EXPECT_EQ(str(got[0].xml.nodes[0].data), "nested");
}

TEST_F(XmlStream, AnInvalidContentLengthIsAnError) {
    // In order: negative, trailing text, empty, leading space, one more than the largest 32-bit
    // signed value, and hexadecimal.
    for (const char* value : {"-1", "1x", "", " 1", "2147483648", "0x10"}) {
        SCOPED_TRACE(value);
        // Each value gets a new processor, since the error state lasts, and a new dispatcher, so
        // that the count of posted notices starts from zero.
        dispatcher = krel::make_shared<krel::message::testing_dispatcher>();
        processor q("owner", dispatcher);
        message_endpoint<message> out;
        q.application = &out;
        q.state_notice() = krel::make_message([] {});
        log.clear();
        q.incoming().buffer.append(view(std::string("<ok/><a ContentLength='") + value + "'/>"));
        q.incoming().notify();
        EXPECT_EQ(q.state(), processor::error);
        EXPECT_EQ(out.size(), 1) << "the message before the error is still delivered";
        EXPECT_EQ(entries_with("Reason=Invalid content length value."), 1);
        for (const auto& e : log) {
            if (e.fields.find("Invalid content length") != std::string::npos) {
                EXPECT_EQ(e.level, krel::protocol::xml_stream::hidden::level_error);
            }
        }
        EXPECT_EQ(dispatcher->immediate().size(), 1u) << "the state notice is posted once";
        // Posting gives the notice away, which is why it can go out only once.
        EXPECT_FALSE(q.state_notice().holds());
    }
}

TEST_F(XmlStream, MessagesOverTheLimitAreErrors) {
    // An element that never ends within the limit.
    feed("<a v='" + std::string(max_message_size + 100, 'x'));
    EXPECT_EQ(p.state(), processor::error);
    EXPECT_EQ(entries_with("Reason=Message too large."), 1);
    // The limit is 1048576 bytes and the chunk holds 106 more than that, yet the reported size is
    // just one over.
    EXPECT_EQ(entries_with("Message Size=1048577"), 1) << "the parser is never fed past the limit";
}

TEST_F(XmlStream, TheLimitCountsElementAndContentTogether) {
    // 1000 bytes of element and max_message_size - 1000 of content add up to exactly the limit,
    // which is still accepted.
    const std::string at_limit = element_of_size(1000, max_message_size - 1000);
    ASSERT_EQ(at_limit.size(), 1000u);
    feed(at_limit);
    feed(std::string(max_message_size - 1000, 'c'));
    const auto got = take_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content.size(), max_message_size - 1000);
    EXPECT_EQ(p.state(), processor::ready);

    // One byte more in total. The announced length is enough for the refusal: no content byte has
    // been fed yet.
    feed(element_of_size(1000, max_message_size - 999));
    EXPECT_EQ(p.state(), processor::error);
    EXPECT_EQ(entries_with("Reason=Message too large.;Message Size=1000;Content Length=1047577;"), 1);
}

TEST_F(XmlStream, MalformedXmlIsAnErrorAndLaterBytesAreDiscarded) {
    // The first five bytes are a good message and are delivered; the seven of the bad element stay
    // in the buffer until the next notify.
    feed("<ok/><a></b>");
    EXPECT_EQ(p.state(), processor::error);
    EXPECT_EQ(app.size(), 1);
    EXPECT_EQ(entries_with("Reason=Invalid XML stanza."), 1);
    EXPECT_EQ(dispatcher->immediate().size(), 1u);

    log.clear();
    feed("0123456789");
    EXPECT_EQ(app.size(), 1) << "no message after the error";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].message.find("Discarding 17 incoming bytes."), std::string::npos)
        << "the seven bytes left from the failed chunk and the new ten: " << log[0].message;
    log.clear();
    // The earlier discard emptied the buffer, so this time only the new ten bytes are counted.
    feed("0123456789");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].message.find("Discarding 10 incoming bytes."), std::string::npos) << log[0].message;
    EXPECT_TRUE(p.incoming().buffer.empty());

    p.set_state_error();
    EXPECT_EQ(dispatcher->immediate().size(), 1u) << "entering Error again posts nothing";
}

TEST_F(XmlStream, SendingSetsOrRemovesTheContentLength) {
    message with;
    // The stale 99 must be replaced by the real size, 5, in its old place before the other
    // attribute; the next message has no content, so its attribute must go.
    ASSERT_TRUE(with.xml.parse("<m ContentLength='99' a='1'/>"));
    with.content = "hello";
    message without;
    ASSERT_TRUE(without.xml.parse("<n ContentLength='5'/>"));
    message added;
    added.xml = krel::xml::tree("o");
    // The explicit length keeps the leading NUL, which would otherwise end the string. Content is
    // raw bytes and goes out unescaped.
    added.content.append(view(std::string("\0\x01", 2)));
    p.outgoing().push_back(std::move(with));
    p.outgoing().push_back(std::move(without));
    p.outgoing().push_back(std::move(added));
    p.outgoing().notify();
    EXPECT_EQ(str(wire.buffer),
              std::string("<m ContentLength=\"5\" a=\"1\"/>hello<n/><o ContentLength=\"2\"/>") +
                  std::string("\0\x01", 2));
    EXPECT_EQ(wire_calls, 1);
    EXPECT_TRUE(p.outgoing().empty());

    p.outgoing().notify();
    EXPECT_EQ(wire_calls, 1) << "nothing appended, no end of stream: no call";
    p.outgoing().end_of_stream = true;
    p.outgoing().notify();
    EXPECT_TRUE(wire.end_of_stream);
    EXPECT_EQ(wire_calls, 2);
}

TEST_F(XmlStream, EndOfStreamReachesTheApplication) {
    p.incoming().end_of_stream = true;
    p.incoming().notify();
    EXPECT_TRUE(app.end_of_stream);
    // The end of the stream alone causes a call, even with no message delivered.
    EXPECT_EQ(app_calls, 1);
}

TEST_F(XmlStream, EntriesCarryTheCorrelationTagAndTheMessageInLogForm) {
    EXPECT_EQ(str(p.correlation_tag()).rfind("ownerXmlStream[", 0), 0u) << str(p.correlation_tag());
    EXPECT_EQ(str(p.correlation_tag()).back(), ']');
    feed("<a ContentLength='5'><b>x</b></a>\x01yzzz");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].correlation, str(p.correlation_tag()));
    // 33 bytes of element as received, ContentLength included, plus 5 of content.
    EXPECT_EQ(log[0].fields, "State=Ready;Message Size=38;");
    // The details show the element indented and without its ContentLength, then the content with
    // its control byte written as <01>.
    EXPECT_EQ(log[0].details, "<a>\n  <b>x</b>\n</a>\n<01>yzzz\n");
}

// Two processors joined back to back: whatever one sends, the other receives unchanged.
TEST_F(XmlStream, WhatOneProcessorSendsTheOtherReceives) {
    processor receiver("peer", dispatcher);
    message_endpoint<message> received;
    receiver.application = &received;
    p.transport = &receiver.incoming();
    // The sender appends into the receiver's own buffer; the receiver runs when the sender calls it.
    std::mt19937 rng(3);
    // The fixed seed makes each run send the same messages in the same batches.
    std::vector<message> expected;
    for (int i = 0; i < 200; ++i) {
        message m;
        m.xml = krel::xml::tree(krel::stable_array<char>(("m" + std::to_string(i)).c_str()));
        m.xml.attributes.set("i", krel::stable_array<char>(std::to_string(i).c_str()));
        if (i % 3)
            m.xml.add_node("child", "t&<>");
        // Content can be empty and can hold any byte value, "<" and NUL included, so only the
        // announced length can tell the receiver where the next element starts.
        const int content = static_cast<int>(rng() % 300);
        for (int k = 0; k < content; ++k)
            m.content.push_back(static_cast<char>(rng()));
        // Kept for the comparison, because m is moved into the queue. It has no ContentLength: the
        // sender adds one and the receiver takes it off again.
        message copy;
        copy.xml = m.xml;
        copy.content = m.content;
        expected.push_back(std::move(copy));
        p.outgoing().push_back(std::move(m));
        if (rng() % 4 == 0)
            p.outgoing().notify();
    }
    // Sends whatever was queued since the last random notify.
    p.outgoing().notify();
    ASSERT_EQ(received.size(), 200);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        message got = received.pop_front();
        EXPECT_TRUE(got.xml == expected[i].xml) << str(krel::xml::to_string(got.xml));
        EXPECT_EQ(str(got.content), str(expected[i].content));
    }
    EXPECT_EQ(receiver.state(), processor::ready);
}

TEST(XmlStreamEndpoint, TheRingGrowsAndKeepsOrder) {
    message_endpoint<int> q;
    for (int round = 0; round < 3; ++round) {
        // Ten in and seven out leave three, and twenty more make 23. The queue thus has to take
        // the larger batch while its front is no longer the first element pushed, and later rounds
        // repeat this on a queue already used.
        for (int i = 0; i < 10; ++i)
            q.push_back(int(i));
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(q.pop_front(), i);
        for (int i = 10; i < 30; ++i)
            q.push_back(int(i));
        for (int i = 7; i < 30; ++i)
            EXPECT_EQ(q.pop_front(), i);
        EXPECT_TRUE(q.empty());
    }
}
