/*
 * Builds and takes down one account for the call tests. The constructor hands the audio hub to the
 * shared media context, then makes the user agent over that context with one communicator for its
 * SIP network. Media settings follow before it starts taking incoming calls.
 */
#include "diriziv_call_media_test_support.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Diriziv::test {

// An empty codec list becomes payload 0 alone, and the hub's codecs are made from that same list.
Account::Account(const char* user, double frequency, std::uint16_t sipPort, std::uint16_t peerPort,
                   AccountOptions options)
    : device(frequency),
      payloads(options.media.codecs.empty() ? std::vector<std::int32_t>{0} : options.media.codecs),
      hub(device, Rtp::Codec::createAudioCodecList(payloads)), sockets(ll::make_communicator()) {
    auto media = krel::make_shared<Rtp::SharedContext>();
    media->setAudioIo(&hub);
    if (options.zrtpCache)
        media->setZrtpCache(options.zrtpCache);
    // The context is moved away here, so the hub and ZRTP cache have to be set on it first.
    shared = krel::make_shared<Diriziv::Private::Shared>(nullptr, global, std::move(media));

    ::Sip::Settings sip = ::Sip::test::account_settings();
    sip.UserName = user;
    sip.ProxyUserName = user;
    sip.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
    sip.Optional_.TransportLayer_.LocalAddress.port = sipPort;
    // The channel is plain UDP: SDES keys go in its SDP only when the account allows it.
    sip.Optional_.EnableSdesOverUnencryptedChannel = options.media.security == Security::Sdes;
    ::Sip::test::add_route(sip.RouteSet, "127.0.0.1", std::to_string(peerPort), "udp");
    SipAgent::Settings settings;
    settings.Sip_ = krel::auto_ptr<::Sip::Settings>(new ::Sip::Settings(std::move(sip)));
    settings.Rtp_ = Rtp::test::mediaSettings(options.media, Rtp::test::freePortBlock(8));
    ::Sip::transport_network network;
    network.sockets = sockets;
    network.dns = krel::make_shared<krel::network::dns::client>();
    agent = std::make_unique<SipAgent>(shared, std::move(network), std::move(settings), user);

    // A raw pointer: the account's sockets member keeps the communicator alive.
    if (!options.mediaNetwork.Environment.Communicator)
        options.mediaNetwork.Environment.Communicator = sockets.get();
    if (options.mediaAddress)
        options.mediaNetwork.Environment.Interfaces.RatingFunction = onlyInterface(*options.mediaAddress);
    agent->core().setMediaNetwork(std::move(options.mediaNetwork));
    answerAtOnce = options.answerAtOnce;
    // The handler registers itself again after emptying the queue, so one call here covers later
    // calls too.
    takeIncoming();
}

Account::~Account() {
    // Calls end before the agent that made them, while the hub and sockets still exist.
    calls.clear();
    agent.reset();
}

} // namespace Diriziv::test
