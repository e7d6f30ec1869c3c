#pragma once

// SDP texts shared by the SDP reader, writer and differential tests, and the seeds of sdp_fuzz: the
// examples of RFC 8866, RFC 3264, RFC 4568, RFC 8839 (ICE), RFC 8122 and RFC 5547, typed in, and
// offers as softphones and desk phones send them, and SDP captured from baresip calls. Every text here is well formed.

#include <string>
#include <vector>

namespace sdp_corpus {

struct sample {
    const char* name;
    std::string text; // lines joined with CR LF
};

inline std::string lines(std::initializer_list<const char*> list) {
    std::string out;
    for (const char* line : list) {
        out += line;
        out += "\r\n";
    }
    return out;
}

inline const std::vector<sample>& well_formed() {
    static const std::vector<sample> samples = {
        {"RFC 8866 section 5 example",
         lines({"v=0", "o=jdoe 3724394400 3724394405 IN IP4 198.51.100.1", "s=Call to John Smith",
                "i=SDP Offer #1", "u=http://www.jdoe.example.com/home.html",
                "e=Jane Doe <jane@jdoe.example.com>", "p=+1 617 555-6011", "c=IN IP4 198.51.100.1", "t=0 0",
                "m=audio 49170 RTP/AVP 0", "m=audio 49180 RTP/AVP 0", "m=video 51372 RTP/AVP 99",
                "c=IN IP6 2001:db8::2", "a=rtpmap:99 h263-1998/90000"})},
        {"RFC 3264 offer",
         lines({"v=0", "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com",
                "s=", "c=IN IP4 host.atlanta.example.com", "t=0 0", "m=audio 49170 RTP/AVP 0 8 97",
                "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=rtpmap:97 iLBC/8000",
                "m=video 51372 RTP/AVP 31 32", "a=rtpmap:31 H261/90000", "a=rtpmap:32 MPV/90000"})},
        {"RFC 3264 answer with a refused stream and hold",
         lines({"v=0", "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com",
                "s=", "c=IN IP4 host.biloxi.example.com", "t=0 0", "m=audio 49178 RTP/AVP 0",
                "a=rtpmap:0 PCMU/8000", "a=sendonly", "m=video 0 RTP/AVP 31", "a=rtpmap:31 H261/90000"})},
        {"RFC 4568 SDES offer",
         lines({"v=0", "o=sam 2890844526 2890842807 IN IP4 192.0.2.5", "s=SRTP Discussion",
                "i=A discussion about Secure RTP", "u=http://www.example.com/seminars/srtp.pdf",
                "e=marge@example.com (Marge Simpson)", "c=IN IP4 192.0.2.12", "t=2873397496 2873404696",
                "m=audio 49170 RTP/SAVP 0",
                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4 FEC_ORDER=FEC_SRTP",
                "a=crypto:2 F8_128_HMAC_SHA1_80 "
                "inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm|2^20|1:4;"
                "inline:QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5|2^20|2:4 FEC_ORDER=FEC_SRTP"})},
        {"RFC 8839 ICE offer",
         lines({"v=0", "o=jdoe 2890844526 2890842807 IN IP4 203.0.113.141", "s=", "c=IN IP4 192.0.2.3",
                "t=0 0", "a=ice-options:ice2", "a=ice-pwd:asd88fgpdd777uzjYhagZg", "a=ice-ufrag:8hhY",
                "m=audio 45664 RTP/AVP 0", "b=RS:0", "b=RR:0", "a=rtpmap:0 PCMU/8000",
                "a=candidate:1 1 UDP 2130706431 203.0.113.141 8998 typ host",
                "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 203.0.113.141 rport 8998"})},
        {"RFC 5245 answer with remote candidates",
         lines({"v=0", "o=bob 2808844564 2808844564 IN IP4 192.0.2.1", "s=", "c=IN IP4 192.0.2.1", "t=0 0",
                "a=ice-pwd:YH75Fviy6338Vbrhrlp8Yh", "a=ice-ufrag:9uB6", "m=audio 3478 RTP/AVP 0",
                "a=rtcp:3479 IN IP4 192.0.2.1", "a=rtpmap:0 PCMU/8000",
                "a=candidate:1 1 UDP 2130706431 192.0.2.1 3478 typ host generation 0 network-id 1",
                "a=candidate:1 2 UDP 2130706430 192.0.2.1 3479 typ host",
                "a=remote-candidates:1 203.0.113.141 8998 2 203.0.113.141 8999"})},
        {"RFC 8122 DTLS-SRTP offer",
         lines({"v=0", "o=- 6418413234 6418413234 IN IP4 host.example.com", "s=", "t=0 0",
                "a=fingerprint:SHA-1 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB",
                "m=audio 54321 UDP/TLS/RTP/SAVP 0", "c=IN IP4 192.0.2.1", "a=setup:actpass",
                "a=connection:new"})},
        {"RFC 5547 file offer",
         lines({"v=0", "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com",
                "s=", "c=IN IP4 host.atlanta.example.com", "t=0 0", "m=message 7654 TCP/MSRP *",
                "i=This is my latest picture", "a=sendonly", "a=accept-types:message/cpim",
                "a=accept-wrapped-types:*", "a=path:msrp://atlanta.example.com:7654/jshA7we;tcp",
                "a=file-selector:name:\"My cool picture.jpg\" type:image/jpeg size:32349 "
                "hash:sha-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E",
                "a=file-transfer-id:vBnG916bdberum2fFEABR1FR3ExZMUrd", "a=file-disposition:render",
                "a=file-date:creation:\"Mon, 15 May 2006 15:01:31 +0300\"",
                "a=file-icon:cid:id2@alicepc.example.com", "a=file-range:1-32349"})},
        {"RFC 5547 file request with a range",
         lines({"v=0", "o=bob 2890844656 2890844656 IN IP4 host.biloxi.example.com", "s=",
                "c=IN IP4 host.biloxi.example.com", "t=0 0", "m=message 8888 TCP/TLS/MSRP *", "a=recvonly",
                "a=accept-types:message/cpim text/plain", "a=path:msrps://bob.example.com:8888/9di4ea;tcp",
                "a=file-selector:name:\"report.pdf\" type:application/pdf;charset=\"utf-8\" size:2048",
                "a=file-transfer-id:Q6LMoGymJdh0IKIgD6wD0jkcfgva4xvE",
                "a=file-date:creation:\"Mon, 15 May 2006 15:01:31 +0300\" modification:\"Tue, 16 May 2006 "
                "10:00:00 +0300\"",
                "a=file-range:1025-*"})},
        {"softphone offer with opus and DTMF",
         lines({"v=0",
                "o=- 2791406418 3115342131 IN IP4 192.168.1.10",
                "s=-",
                "c=IN IP4 192.168.1.10",
                "t=0 0",
                "m=audio 10000 RTP/AVP 96 9 0 8 101",
                "b=AS:64",
                "a=rtpmap:96 opus/48000/2",
                "a=fmtp:96 stereo=1;sprop-stereo=1",
                "a=rtpmap:9 G722/8000",
                "a=rtpmap:0 PCMU/8000",
                "a=rtpmap:8 PCMA/8000",
                "a=rtpmap:101 telephone-event/8000",
                "a=fmtp:101 0-15",
                "a=sendrecv",
                "a=label:1",
                "a=ssrc:1889215227 cname:f8e5dd2b3c6a@host",
                "a=rtcp-mux",
                "a=ptime:20",
                "m=video 10002 RTP/AVP 97",
                "b=AS:1024",
                "a=rtpmap:97 H264/90000",
                "a=fmtp:97 packetization-mode=1;profile-level-id=42e01f",
                "a=sendrecv",
                "a=rtcp-fb:* nack pli"})},
        {"desk phone offer",
         lines({"v=0", "o=- 20020 20020 IN IP4 10.0.0.5", "s=SDP data", "c=IN IP4 10.0.0.5", "t=0 0",
                "m=audio 11780 RTP/AVP 9 0 8 18 101", "a=rtpmap:9 G722/8000", "a=rtpmap:0 PCMU/8000",
                "a=rtpmap:8 PCMA/8000", "a=rtpmap:18 G729/8000", "a=fmtp:18 annexb=no", "a=ptime:20",
                "a=sendrecv", "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"})},
        {"SRTP desk phone with a session name and bandwidth",
         lines({"v=0", "o=root 1835484146 1835484146 IN IP4 172.16.0.20", "s=Media Gateway",
                "c=IN IP4 172.16.0.20", "b=CT:384", "t=0 0", "m=audio 17056 RTP/SAVP 8 0 101",
                "a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000",
                "a=fmtp:101 0-16",
                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj",
                "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20 "
                "UNENCRYPTED_SRTCP",
                "a=maxptime:150", "a=sendrecv"})},
        {"browser offer with bundle, ICE and DTLS",
         lines({"v=0",
                "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
                "s=-",
                "t=0 0",
                "a=group:BUNDLE 0 1",
                "a=msid-semantic: WMS stream",
                "m=audio 9 UDP/TLS/RTP/SAVPF 111 103 0 8 126",
                "c=IN IP4 0.0.0.0",
                "a=rtcp:9 IN IP4 0.0.0.0",
                "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 "
                "network-id 1",
                "a=candidate:435653019 1 tcp 1845501695 192.168.0.196 0 typ host tcptype active generation 0",
                "a=ice-ufrag:Oyef7uvBlwafI3hT",
                "a=ice-pwd:T0teqPLNQQOf+5W+ls+P2p16",
                "a=ice-options:trickle",
                "a=fingerprint:sha-256 "
                "49:66:12:17:0D:1C:91:AE:57:4C:C6:36:DD:D5:97:D2:7D:62:C9:9A:7F:B9:A3:F4:70:"
                "03:E7:43:91:73:23:5E",
                "a=setup:actpass",
                "a=mid:0",
                "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
                "a=sendrecv",
                "a=msid:stream track-audio",
                "a=rtcp-mux",
                "a=rtpmap:111 opus/48000/2",
                "a=rtcp-fb:111 transport-cc",
                "a=fmtp:111 minptime=10;useinbandfec=1",
                "a=rtpmap:103 ISAC/16000",
                "a=rtpmap:126 telephone-event/8000",
                "a=ssrc:3570614608 cname:4TOk42mSjXCkVIa6",
                "a=ssrc:3570614608 msid:stream track-audio",
                "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
                "c=IN IP4 0.0.0.0",
                "a=rtcp:9 IN IP4 0.0.0.0",
                "a=ice-ufrag:Oyef7uvBlwafI3hT",
                "a=ice-pwd:T0teqPLNQQOf+5W+ls+P2p16",
                "a=fingerprint:sha-256 "
                "49:66:12:17:0D:1C:91:AE:57:4C:C6:36:DD:D5:97:D2:7D:62:C9:9A:7F:B9:A3:F4:70:"
                "03:E7:43:91:73:23:5E",
                "a=setup:actpass",
                "a=mid:1",
                "a=sendrecv",
                "a=rtcp-mux",
                "a=rtcp-rsize",
                "a=rtpmap:96 VP8/90000",
                "a=rtpmap:97 rtx/90000",
                "a=fmtp:97 apt=96",
                "a=ssrc-group:FID 2231627014 632943048",
                "a=ssrc:2231627014 cname:4TOk42mSjXCkVIa6",
                "a=ssrc:632943048 cname:4TOk42mSjXCkVIa6"})},
        {"ICE-lite gateway with a legacy candidate and a port count",
         lines({"v=0", "o=gw 1 1 IN IP6 2001:db8::1", "s=gw", "c=IN IP6 2001:db8::1", "t=0 0",
                "r=7d 1h 0 25h", "z=2882844526 -1h", "k=prompt", "a=ice-lite", "a=recvonly",
                "m=audio 49232/2 RTP/AVP 98 13", "k=clear:abc", "a=rtpmap:98 L16/16000/2",
                "a=rtpmap:13 CN/8000", "a=ice-mismatch",
                "a=legacy-candidate:1 1 UDP 2130706431 2001:db8::1 49232 typ host x y", "a=ssrc:11 label:x",
                "a=ssrc:11 msid:a b"})},
        {"Captured from a baresip call: its offer",
         lines({"v=0", "o=- 3217560482 8551410 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0", "a=tool:baresip 1.0.0", "m=audio 32138 RTP/AVP 0 8 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15", "a=sendrecv", "a=label:1", "a=rtcp-rsize", "a=ssrc:1797655242 cname:sip:bob@127.0.0.1", "a=minptime:20", "a=ptime:20"})},
        {"Captured from a baresip call: its answer",
         lines({"v=0", "o=- 3009042886 699159469 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0", "a=tool:baresip 1.0.0", "m=audio 7082 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv", "a=label:1", "a=ssrc:3960086044 cname:sip:bob@127.0.0.1:12699", "a=minptime:20", "a=ptime:20"})},
    };
    return samples;
}

} // namespace sdp_corpus
