#!/usr/bin/env bash
# Installs, with apt-get, the Debian 12 packages the build, the tests and the
# benchmarks need, and nothing that is already there. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the layers call
  libicu-dev zlib1g-dev libsqlite3-dev
  # speech codecs the media streams bind rather than carry: Opus and GSM 06.10 full rate
  libopus-dev libgsm1-dev
  # the cookie jar's public-suffix check: libpsl and Debian's public suffix list it reads
  libpsl-dev publicsuffix
  # test-only peers and reference tools (icu-devtools: uconv, which made the ICU test vectors;
  # python3-bson: the independent BSON reader and writer)
  python3 icu-devtools python3-bson
  # locale sources: number-text tests compile a decimal-comma locale with localedef, the desktop's
  # clock-style tests de_DE and en_US
  locales
  # msgfmt: the translations benchmark's gettext catalogue
  gettext
  # cryptography tests: NIST CAVP and reference vectors, a JSON reader for the Wycheproof files (and the
  # JSON benchmarks' side-by-side reference)
  python3-cryptography-vectors nlohmann-json3-dev
  # JSON benchmarks only: RapidJSON as the reading side-by-side reference
  rapidjson-dev
  # Argon2 tests: the reference command-line tool as a second opinion
  argon2
  # SQLite tests: the sqlite3 shell checks databases our encrypting file system wrote (after a Python
  # reader decrypted them); python3-cryptography gives that reader AES-XTS, AES-CTR and AES-GCM
  sqlite3 python3-cryptography
  # constant-time tests: memcheck reports branches and memory indexes on bytes marked secret
  valgrind
  # benchmarks only: OpenSSL 3 as the side-by-side reference
  libssl-dev openssl
  # file and archive tests only: an independent reader and writer of the encrypted file format
  # (python3-cryptography), Info-ZIP to make the zip archives the reader must read, tar to list ours
  zip unzip tar
  # XML: xmllint checks that what the writers produce is well-formed (tests); Expat is the XML
  # benchmarks' side-by-side reference
  libxml2-utils libexpat1-dev
  # SDK key store: libsecret keeps the master secret in the desktop's Secret Service; its tests run
  # gnome-keyring (secrets component) on a private session bus (dbus-run-session) and lock it with
  # gdbus; python3-cryptography (above) and openssl read the encrypted settings file
  libsecret-1-dev gnome-keyring dbus-daemon dbus-bin libglib2.0-bin
  # XML benchmarks only: pugixml as the tree reader's second side-by-side reference
  libpugixml-dev
  # template benchmark only: Jinja2 renders the equal template beside the template service
  python3-jinja2
  # fuzz targets only (-DSOFTPHONE_FUZZ=ON): clang 16 (clang 14 lacks std::source_location) with libFuzzer
  clang-16 libclang-rt-16-dev
  # codec and resampler tests and benchmarks only: spandsp (the G.711 and G.722 reference), speexdsp and
  # soxr (the sample-rate converter's references; speexdsp's jitter buffer is also the jitter-buffer
  # tests' side-by-side peer), espeak-ng and sox (speech rendered at test time), and
  # recorded G.722 prompts from another encoder
  libspandsp-dev libspeexdsp-dev libsoxr-dev espeak-ng sox asterisk-core-sounds-en-g722
  # G.729 Annex A and iLBC tests and benchmarks only: bcg729 and libavcodec's decoders as peers
  libbcg729-dev libavcodec-dev
  # STUN and RTP socket tests only: coturn's turnserver as a live STUN/TURN peer on loopback
  coturn
  # network-interface tests only: ip makes dummy and veth links in a network namespace of the test's own
  iproute2
  # AMR-WB tests and benchmarks only: opencore's decoder and vo-amrwbenc's encoder as peers
  libopencore-amrwb-dev libvo-amrwbenc-dev
  # HTTP client tests only: nginx (keep-alive, gzip, chunked, Basic, cookies) and httpbin (Digest) as live
  # servers on loopback
  nginx-light python3-httpbin
  # inflate benchmark only: libdeflate as the second side-by-side reference beside zlib
  libdeflate-dev
  # HTTP client benchmark only: libcurl as the side-by-side reference
  libcurl4-openssl-dev
  # SIP message benchmarks only: sofia-sip's msg parser and encoder and osip2 as side-by-side references;
  # sofia-sip's SDP reader is also the reference peer of the SDP differential test (krel_tests)
  libosip2-dev libsofia-sip-ua-dev
  # DNS client tests only: dnsmasq as a live nameserver on loopback, dnslib for a misbehaving one (and a
  # scripted one in the SIP connection channel tests)
  dnsmasq-base python3-dnslib
  # SIP transport tests and the transaction benchmark only: sipp as the UAS and UAC peer on loopback
  sip-tester
  # SRTP tests and benchmark only: libsrtp2 as the reference peer (never linked into the libraries)
  libsrtp2-dev
  # ZRTP tests and benchmark only: bzrtp (GPL) as the reference peer, in a test binary and a benchmark
  # of their own (never linked into the libraries)
  libbzrtp-dev
  # SIP transport and registration tests only: kamailio (with its TLS module) as registrar and proxy on loopback
  kamailio kamailio-tls-modules
  # RTCP tests only: tshark (Wireshark's dissectors) as the independent reader of the RTCP packets we write
  tshark
  # SIP call peer tests only: baresip (headless, driven through its ctrl_tcp module) calls us and is
  # called, directly and through kamailio (its captured SDP is part of the SDP corpus of krel_tests)
  baresip-core
  # ZRTP call peer tests only: linphonec (its ZRTP from bzrtp) calls us and is called, its audio from
  # and to wav files
  linphone-cli
  # desktop settings-file tests only: the desktop toolkit's own settings class (Qt 5, through PyQt5)
  # reads the INI files the SDK writes and writes ones the SDK reads
  python3-pyqt5
  # SDK scripting: Lua 5.3 built as C++ (liblua5.3-c++ in liblua5.3-dev), so that a script error
  # unwinds the C++ frames of our callbacks instead of jumping over them; the stock lua5.3 interpreter
  # runs the same provisioning scripts in the tests as the second opinion
  liblua5.3-dev lua5.3
  # The calling code of the user's country, from libphonenumber's region data.
  libphonenumber-dev
  # The SDK's regular expressions (number rewriting, contact search patterns): RE2, the Debian 12
  # build that needs no Abseil
  libre2-dev
  # File type tests only: sample files from the encoders people use (ImageMagick's convert for PNG,
  # JPEG and BMP, opusenc, cwebp, ffmpeg for MP3 and CAF), typed beside libmagic's `file`
  imagemagick opus-tools webp ffmpeg file
  # Location tests only: a stand-in location service on a private D-Bus session bus, written with
  # python3-dbus over GLib's main loop (python3-gi)
  python3-dbus python3-gi
  # Subscription tests only: kamailio's presence modules (presence, presence_mwi, presence_dialoginfo)
  # as the notifier on loopback, their state in db_text files
  kamailio-presence-modules
  # Relay registration tests only: Argon2 for the python3 reader that opens the sealed client
  # certificate of a posted form (beside python3-cryptography's AES-GCM)
  python3-argon2
  # Call recording tests only: ogginfo checks the pages, CRCs and granules of our Ogg Opus files
  # (opusinfo and opusdec come with opus-tools above)
  vorbis-tools
  # Echo cancellers: the audio-processing library's full and mobile echo cancellers (pkg-config
  # webrtc-audio-processing)
  libwebrtc-audio-processing-dev
  # MP3 decoder tests only: lame encodes the MPEG-1, MPEG-2 and MPEG-2.5 fixtures and mpg123 decodes
  # their reference PCM; libmpg123 is the decode benchmark's side-by-side reference, never linked into
  # the product
  lame mpg123 libmpg123-dev
  # The Linux voice unit: libpulse for the sound server; its tests start a private PulseAudio with
  # null sinks and play, record and inspect it with pacat, parec, paplay and pactl
  libpulse-dev pulseaudio pulseaudio-utils
  # The desktop program: Qt 6.4 Widgets (qt6-qpa-plugins holds the xcb and offscreen platforms), a font
  # for its texts; its tests run it on Xvfb (xauth for xvfb-run) and check the URL-handler entries it
  # writes with desktop-file-validate
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins fonts-dejavu-core xvfb xauth desktop-file-utils
  # Link tests only: xdg-utils' xdg-open hands a sip: link to the handler the program registered
  xdg-utils
  # Toast tests only: python3-dbusmock's notification-daemon template as the notification server on a
  # private session bus (the program reaches the server through Qt D-Bus, part of qt6-base-dev)
  python3-dbusmock
  # Desktop benchmark only: linphone-desktop as the side-by-side softphone, started on Xvfb; xcb's headers
  # for seeing its window and ours map
  linphone-desktop libxcb1-dev
  # The test console's stand-alone browser (Qt WebEngine widgets)
  qt6-webengine-dev
  # Ringtone and notification tones: Qt Multimedia's media player (its FFmpeg backend plugin and
  # QMediaDevices' sound-server device list come with libqt6multimedia6, which qt6-multimedia-dev brings)
  qt6-multimedia-dev libqt6multimedia6
  # The Caps Lock state from the X keyboard extension (libX11's XKB calls)
  libx11-dev
  # Desktop system tests only: clicks on the program's window under Xvfb through XTest, loaded at run
  # time (a test without it would skip)
  libxtst6
  # The incoming-row benchmark: screen changes under Xvfb through the Damage extension, loaded at run time
  libxdamage1
  # The desktop program's QML module (Qt Qml), the QtQml module its documents and tests import, and the
  # Roboto face its resource bundle carries (taken from the font package at build time)
  qt6-declarative-dev qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  fonts-roboto-unhinted
  # Function-definition and forms benchmarks only: jq as the side-by-side JSON reader of the same files
  jq
  # The theme's vector icons: Qt SVG renders them and draws the style sheets' url(*.svg) images (Debian's
  # image plugins without it are gif, ico and jpeg only); the theme tests check the recoloured icons
  # with rsvg-convert
  qt6-svg-dev librsvg2-bin
  # The QML host's documents and controls: Qt Quick with its controls (Basic, Material) and layouts, the
  # media player's QML types, the labs file dialog and Qt5Compat's mask and colour overlay (Qt 6.4 has no
  # Quick Effects)
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-templates
  qml6-module-qtquick-window qml6-module-qtmultimedia qml6-module-qt-labs-platform
  qml6-module-qt5compat-graphicaleffects
  # The call action buttons' screen-reader smoke test: pyatspi walks them over the AT-SPI bus
  python3-pyatspi
  # Attached pictures written as WebP (Qt's WebP image plugin); the media tests make their pictures
  # and clips with ImageMagick and ffmpeg (above), check WebP with dwebp (webp, above), and re-encode
  # videos with Debian's ffmpeg (libx264)
  qt6-image-formats-plugins
  # The country picker's flag pictures (SVG, drawn through Qt SVG)
  iso-flags-svg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # wireshark-common asks whether to make dumpcap setuid; the tests only read capture files.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
