#!/usr/bin/python3
"""Writes the sipp scenarios of the SIP call peer tests (call_*.xml beside this script), one per behaviour.

sipp as the called party ("call_uas_*": our INVITE arrives first) or as the caller ("call_uac_*": our
OPTIONS arrives first and shows sipp the way to us). Every scenario runs over UDP and TCP: the Via and
Contact take sipp's [transport]. The texts are built from the same pieces (responses, sipp's own
requests in the dialog, SDP of its own) so that they stay consistent; edit here, run, commit both.
"""

import os
OUT = os.path.dirname(os.path.abspath(__file__))

def msg(text, retrans=False):
    attr = ' retrans="500"' if retrans else ''
    return '  <send%s><![CDATA[\n\n%s\n]]></send>\n' % (attr, text.strip('\n') + '\n')

SDP_BOB = lambda version, port: ("Content-Type: application/sdp\nContent-Length: [len]\n\n"
    "v=0\no=bob 2 %d IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio %d RTP/AVP 0\na=rtpmap:0 PCMU/8000\n" % (version, port))
NOBODY = "Content-Length: 0\n"
CONTACT = "Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n"

def reply(status, to_tag=True, extra='', body=NOBODY):
    to = "[last_To:];tag=[pid]b[call_number]" if to_tag else "[last_To:]"
    return ("SIP/2.0 %s\n[last_Via:]\n[last_From:]\n%s\n[last_Call-ID:]\n[last_CSeq:]\n%s%s" % (status, to, extra, body))

def recv(what, optional=False, actions='', extra_attrs=''):
    kind = 'response' if what[0].isdigit() else 'request'
    opt = ' optional="true"' if optional else ''
    if actions:
        return '  <recv %s="%s"%s%s>\n    <action>\n%s    </action>\n  </recv>\n' % (kind, what, opt, extra_attrs, actions)
    return '  <recv %s="%s"%s%s/>\n' % (kind, what, opt, extra_attrs)

def ereg(regexp, var, where='msg', check=True, header=None):
    h = ' header="%s"' % header if header else ''
    c = ' check_it="true"' if check else ''
    return '      <ereg regexp="%s" search_in="%s"%s%s assign_to="%s"/>\n' % (regexp, where, h, c, var)

# What sipp as the called party keeps from our INVITE to send requests of its own in the dialog.
KEEP_DIALOG = (ereg('.*', 'caller', 'hdr', False, 'From:') + ereg('.*', 'callee', 'hdr', False, 'To:') +
               ereg('sip:[^>]*', 'target', 'hdr', False, 'Contact:'))
DIALOG_VARS = 'caller,callee,target'

def uas_request(method, cseq, extra='', body=NOBODY):
    return ("%s [$target] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "From: [$callee];tag=[pid]b[call_number]\nTo: [$caller]\nCall-ID: [call_id]\nCSeq: %d %s\n"
            "%sMax-Forwards: 70\n%s%s" % (method, cseq, method, CONTACT, extra, body))

def uas_ack(cseq, body=NOBODY):
    # The ACK of a 2xx is a request of its own (new branch); of a failure, it takes the INVITE's branch.
    return ("ACK [$target] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "From: [$callee];tag=[pid]b[call_number]\nTo: [$caller]\nCall-ID: [call_id]\nCSeq: %d ACK\n"
            "Max-Forwards: 70\n%s" % (cseq, body))

def uas_failure_ack(cseq):
    return ("ACK [$target] SIP/2.0\n[last_Via:]\nFrom: [$callee];tag=[pid]b[call_number]\nTo: [$caller]\n"
            "Call-ID: [call_id]\nCSeq: %d ACK\nMax-Forwards: 70\nContent-Length: 0\n" % cseq)

def write(name, comment, body, refs=''):
    text = '<?xml version="1.0" encoding="ISO-8859-1" ?>\n<!-- %s -->\n<scenario name="%s">\n%s' % (comment, name, body)
    if refs:
        text += '  <Reference variables="%s"/>\n' % refs
    text += '</scenario>\n'
    open(os.path.join(OUT, name + '.xml'), 'w').write(text)

OUR_OFFER = ereg('m=audio 40000 RTP/AVP 0', 'offer', 'body')
TRYING = msg(reply('100 Trying', to_tag=False))

def established(offer_check=True, contact_ok=True):
    """Our INVITE with our offer, answered 200 with SDP and acknowledged."""
    return (recv('INVITE', actions=(OUR_OFFER if offer_check else '') + KEEP_DIALOG) + TRYING +
            msg(reply('200 OK', extra=CONTACT, body=SDP_BOB(2, 6000)), retrans=True) + recv('ACK'))

BYE_FROM_US = recv('BYE') + msg(reply('200 OK', to_tag=False))
def bye_from_peer(cseq):
    return msg(uas_request('BYE', cseq), retrans=True) + recv('200')

# ---------------- sipp as the called party
write('call_uas_early_answers',
      'The called party rings without SDP (180), answers early in a 183 with SDP, then accepts with SDP; '
      'we acknowledge and later hang up.',
      recv('INVITE', actions=OUR_OFFER) + TRYING +
      msg(reply('180 Ringing', extra=CONTACT)) + '  <pause milliseconds="100"/>\n' +
      msg(reply('183 Session Progress', extra=CONTACT, body=SDP_BOB(2, 6000))) + '  <pause milliseconds="100"/>\n' +
      msg(reply('200 OK', extra=CONTACT, body=SDP_BOB(3, 6002)), retrans=True) + recv('ACK') + BYE_FROM_US,
      'offer')

write('call_uas_answer_in_183',
      'The called party answers in a 183 with SDP and accepts with a 200 without SDP: the early answer '
      'stands (RFC 3264 section 4, RFC 3261 section 13.2.1).',
      recv('INVITE', actions=OUR_OFFER) + TRYING +
      msg(reply('183 Session Progress', extra=CONTACT, body=SDP_BOB(2, 6000))) + '  <pause milliseconds="100"/>\n' +
      msg(reply('200 OK', extra=CONTACT), retrans=True) + recv('ACK') + BYE_FROM_US,
      'offer')

def failures(status, count, extra=''):
    body = ''
    for i in range(count):
        body += recv('INVITE') + TRYING + msg(reply(status, extra=extra)) + recv('ACK')
    return body

# A further INVITE within the wait is a fault: its check cannot match.
# Any further INVITE within the pause is unexpected, which fails the scenario.
NO_MORE_INVITES = '  <pause milliseconds="700"/>\n'

write('call_uas_redirect_limit',
      'Four redirections in a row: we follow three (each a new INVITE) and give up at the fourth, sending '
      'no fifth INVITE.',
      failures('302 Moved Temporarily', 4, 'Contact: <sip:bob2@[local_ip]:[local_port];transport=[transport]>\n') +
      NO_MORE_INVITES)

write('call_uas_alternative_service',
      'The called party answers 380 Alternative Service: the call ends so, without a new INVITE.',
      failures('380 Alternative Service', 1,
               'Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n') + NO_MORE_INVITES)

for code, phrase in (('486', 'Busy Here'), ('603', 'Decline')):
    write('call_uas_busy_' + code,
          'The called party rejects the call with %s %s.' % (code, phrase),
          failures(code + ' ' + phrase, 1) + NO_MORE_INVITES)

write('call_uas_retry_after_cap',
      'A server answers every INVITE 500 with Retry-After 0: we retry three times, then fail, sending no '
      'fifth INVITE.',
      failures('500 Server Internal Error', 4, 'Retry-After: 0\n') + NO_MORE_INVITES)

write('call_uas_retry_after_then_answer',
      'A server answers 500 with Retry-After 1, and the INVITE sent again a second later is accepted.',
      failures('500 Server Internal Error', 1, 'Retry-After: 1\n') + established() + BYE_FROM_US,
      'offer,' + DIALOG_VARS)

# sipp's verifyauth reads only the Authorization header: the proxy's challenge is checked by its form.
for code, phrase, challenge, check in (
        ('401', 'Unauthorized', 'WWW-Authenticate',
         '      <verifyauth assign_to="authvalid" username="alice" password="secret"/>\n'),
        ('407', 'Proxy Authentication Required', 'Proxy-Authenticate',
         ereg('Proxy-Authorization: *Digest .*username="alice".*response="[0-9a-f]{32}"', 'authvalid', 'msg', False))):
    write('call_uas_digest_' + code,
          'The called party challenges the INVITE with %s %s, then checks the credentials of the INVITE '
          'sent again (alice, secret) and accepts it.' % (code, phrase),
          recv('INVITE') + TRYING +
          msg(reply(code + ' ' + phrase, extra=challenge + ': Digest realm="example.com", nonce="3f2a9c1b7d", algorithm=MD5\n')) +
          recv('ACK') +
          recv('INVITE', actions=check + OUR_OFFER + KEEP_DIALOG) +
          '  <nop hide="true" test="authvalid" next="good"/>\n' +
          msg(reply('403 Forbidden')) + recv('ACK', actions=ereg('^credentials refused$', 'refused', 'msg')) +
          '  <label id="good"/>\n' + TRYING +
          msg(reply('200 OK', extra=CONTACT, body=SDP_BOB(2, 6000)), retrans=True) + recv('ACK') + BYE_FROM_US,
          'offer,authvalid,refused,' + DIALOG_VARS)

write('call_uas_offerless',
      'Our INVITE carries no SDP: the called party offers in its 200 and our answer comes in the ACK '
      '(RFC 3261 section 13.2.1).',
      recv('INVITE', actions=ereg('Content-Length: *0', 'empty', 'msg') + KEEP_DIALOG) + TRYING +
      msg(reply('200 OK', extra=CONTACT, body=SDP_BOB(2, 6000)), retrans=True) +
      recv('ACK', actions=ereg('m=audio 40000 RTP/AVP 0', 'answer', 'body')) + BYE_FROM_US,
      'empty,answer,' + DIALOG_VARS)

write('call_uas_cancel',
      'The called party rings after a short while, with no 100 before; we cancel, before or after the 180 '
      '(a CANCEL waits for a provisional response, RFC 3261 section 9.1).',
      recv('INVITE') + '  <pause milliseconds="300"/>\n' +
      msg(reply('180 Ringing', extra=CONTACT)) +
      recv('CANCEL') + msg(reply('200 OK', to_tag=False)) +
      ('  <send><![CDATA[\n\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n'
       '[last_To:];tag=[pid]b[call_number]\n[last_Call-ID:]\nCSeq: [cseq] INVITE\nContent-Length: 0\n\n]]></send>\n')
      .replace('CSeq: [cseq] INVITE', '[last_CSeq:]').replace('[last_CSeq:]', 'CSeq: 1 INVITE') +
      recv('ACK'))

# A held response to one of our requests: its Via and CSeq are kept, as later messages move [last_...].
def reply_held(status, extra='', body=NOBODY):
    return ("SIP/2.0 %s\nVia: [$via]\nFrom: [$caller]\nTo: [$callee];tag=[pid]b[call_number]\nCall-ID: [call_id]\n"
            "CSeq: [$cseq]\n%s%s" % (status, extra, body))
HOLD = ereg('.*', 'via', 'hdr', False, 'Via:') + ereg('.*', 'cseq', 'hdr', False, 'CSeq:')

write('call_uas_peer_offers',
      'In an established call the called party offers again: a re-INVITE with SDP and one without (we '
      'offer in the 200 and the answer comes in the ACK), then an UPDATE with SDP and one without (RFC '
      '3311), and finally hangs up.',
      established() +
      msg(uas_request('INVITE', 2, body=SDP_BOB(3, 6004)), retrans=True) + recv('100', optional=True) +
      recv('200', actions=ereg('m=audio 40000 RTP/AVP 0', 'answer1', 'body')) + msg(uas_ack(2)) +
      msg(uas_request('INVITE', 3), retrans=True) + recv('100', optional=True) +
      recv('200', actions=ereg('m=audio 40000 RTP/AVP 0', 'offer2', 'body')) + msg(uas_ack(3, SDP_BOB(4, 6006))) +
      msg(uas_request('UPDATE', 4, body=SDP_BOB(5, 6008)), retrans=True) +
      recv('200', actions=ereg('m=audio 40000 RTP/AVP 0', 'answer3', 'body')) +
      msg(uas_request('UPDATE', 5), retrans=True) +
      recv('200', actions=ereg('Content-Length: *0', 'refresh', 'msg')) +
      bye_from_peer(6),
      'offer,answer1,offer2,answer3,refresh,' + DIALOG_VARS)

write('call_uas_our_offer',
      'In an established call we offer again (re-INVITE with SDP); the called party answers, and we hang up.',
      established() +
      recv('INVITE', actions=ereg('m=audio 40002 RTP/AVP 0', 'reoffer', 'body')) +
      msg(reply('200 OK', to_tag=False, extra=CONTACT, body=SDP_BOB(3, 6004)), retrans=True) + recv('ACK') +
      BYE_FROM_US,
      'offer,reoffer,' + DIALOG_VARS)

write('call_uas_glare',
      'Glare (RFC 3261 section 14.1): our re-INVITE meets one of the called party\'s. Theirs gets 491 from '
      'us, ours gets 491 from them; then we hang up.',
      established() +
      recv('INVITE', actions=HOLD) +
      msg(uas_request('INVITE', 2, body=SDP_BOB(3, 6004)), retrans=True) + recv('100', optional=True) +
      recv('491') + msg(uas_failure_ack(2)) +
      msg(reply_held('491 Request Pending')) + recv('ACK') + BYE_FROM_US,
      'offer,via,cseq,' + DIALOG_VARS)

write('call_uas_overlapping_offers',
      'The called party sends a second re-INVITE before we answered its first: the second gets 500 with a '
      'Retry-After of 1 to 9 s (RFC 3261 section 14.2). An INFO then lets the test answer the first one.',
      established() +
      msg(uas_request('INVITE', 2, body=SDP_BOB(3, 6004))) +
      # The answer is held back, so the server transaction says 100 (RFC 3261 section 17.2.1).
      recv('100') +
      msg(uas_request('INVITE', 3, body=SDP_BOB(4, 6006))) + recv('100', optional=True) +
      recv('500', actions=ereg('Retry-After: *[1-9]\\\\b', 'retry', 'msg')) + msg(uas_failure_ack(3)) +
      msg(uas_request('INFO', 4, 'Content-Type: application/x-test-signal\n', 'Content-Length: [len]\n\nanswer now\n'), retrans=True) +
      recv('200') +
      recv('200', actions=ereg('CSeq: *2 INVITE', 'first', 'msg') + ereg('m=audio 40000 RTP/AVP 0', 'answer', 'body')) +
      msg(uas_ack(2)) + bye_from_peer(5),
      'offer,retry,first,answer,' + DIALOG_VARS)

DTMF = 'Content-Type: application/dtmf-relay\nContent-Length: [len]\n\nSignal=5\nDuration=160\n'
PFU = ('Content-Type: application/media_control+xml\nContent-Length: [len]\n\n'
       '<?xml version="1.0" encoding="utf-8" ?>\n<media_control>\n <vc_primitive>\n  <to_encoder>\n'
       '   <picture_fast_update/>\n  </to_encoder>\n </vc_primitive>\n</media_control>\n')
write('call_uas_info',
      'INFO in an established call: the called party sends a media_control+xml picture update and a '
      'dtmf-relay digit, then we send a dtmf-relay digit; we hang up.',
      established() +
      msg(uas_request('INFO', 2, body=PFU), retrans=True) + recv('200') +
      msg(uas_request('INFO', 3, body=DTMF), retrans=True) + recv('200') +
      recv('INFO', actions=ereg('Content-Type: *application/dtmf-relay', 'type', 'msg') +
           ereg('Signal=1', 'digit', 'body')) + msg(reply('200 OK', to_tag=False)) + BYE_FROM_US,
      'offer,type,digit,' + DIALOG_VARS)

SIPFRAG = lambda state, frag: ('Event: refer\nSubscription-State: %s\nContent-Type: message/sipfrag;version=2.0\n'
                               'Content-Length: [len]\n\n%s\n' % (state, frag))
write('call_uas_transferee',
      'We transfer the called party (blind REFER, RFC 3515): it accepts with 202 and reports the new call '
      'in NOTIFYs of the refer event with message/sipfrag bodies, first 100 Trying, then 200 OK.',
      established() +
      recv('REFER', actions=ereg('Refer-To:.*sip:carol@example.com', 'referto', 'msg')) +
      msg(reply('202 Accepted', to_tag=False)) +
      msg(uas_request('NOTIFY', 2, body=SIPFRAG('active;expires=60', 'SIP/2.0 100 Trying')), retrans=True) + recv('200') +
      msg(uas_request('NOTIFY', 3, body=SIPFRAG('terminated;reason=noresource', 'SIP/2.0 200 OK')), retrans=True) + recv('200') +
      BYE_FROM_US,
      'offer,referto,' + DIALOG_VARS)

write('call_uas_transferor',
      'The called party transfers us with Replaces and Referred-By (RFC 3891, RFC 3892): we accept the REFER '
      'with 202, call the target (key "target_port"), and report its answers in NOTIFYs with sipfrag bodies '
      '(100 Trying, then 200 OK ending the subscription); the transferred call then ends with our BYE.',
      established() +
      msg(uas_request('REFER', 2, 'Refer-To: <sip:carol@127.0.0.1:[target_port];transport=[transport]?Replaces=abc%40h%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>\n'
                      'Referred-By: <sip:bob@example.com>\n'), retrans=True) +
      recv('202') +
      recv('NOTIFY', actions=ereg('Event: *refer', 'event', 'msg') + ereg('message/sipfrag', 'frag', 'msg') +
           ereg('^SIP/2.0 100 ', 'trying', 'body')) +
      msg(reply('200 OK', to_tag=False)) +
      recv('NOTIFY', actions=ereg('Subscription-State: *terminated', 'ended', 'msg') +
           ereg('^SIP/2.0 200 ', 'final', 'body')) +
      msg(reply('200 OK', to_tag=False)) +
      BYE_FROM_US,
      'offer,event,frag,trying,ended,final,' + DIALOG_VARS)

write('call_uas_transfer_target',
      'The target of a transfer: the INVITE carries the Replaces of the Refer-To and the Referred-By; it is '
      'accepted and the transferee later hangs up.',
      recv('INVITE', actions=ereg('Replaces: *abc@h;to-tag=t1;from-tag=f1', 'replaces', 'msg') +
           ereg('Referred-By:.*sip:bob@example.com', 'referredby', 'msg') + KEEP_DIALOG) + TRYING +
      msg(reply('200 OK', extra=CONTACT, body=SDP_BOB(2, 6000)), retrans=True) + recv('ACK') + BYE_FROM_US,
      'replaces,referredby,' + DIALOG_VARS)

# ---------------- sipp as the caller: our OPTIONS shows sipp the way to us first.
OPTIONS = recv('OPTIONS') + msg("SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]o\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n")

def uac_request(method, cseq, to_tag=False, body=NOBODY, extra='', branch='[branch]'):
    to = '<sip:alice@example.com>' + ('[peer_tag_param]' if to_tag else '')
    return ("%s sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=%s\n"
            "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: %s\nCall-ID: [call_id]\nCSeq: %d %s\n"
            "Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\nMax-Forwards: 70\n%s%s"
            % (method, branch, to, cseq, method, extra, body))

def uac_invite(body):
    return msg(uac_request('INVITE', 1, body=body, branch='z9hG4bK[pid]i[call_number]'), retrans=True)

UAC_BYE = msg(uac_request('BYE', 2, to_tag=True), retrans=True) + recv('200')
ACK_2XX = lambda body=NOBODY: msg(uac_request('ACK', 1, to_tag=True, body=body))
ACK_FAILURE = msg(uac_request('ACK', 1, to_tag=True, branch='z9hG4bK[pid]i[call_number]'))

write('call_uac_answered',
      'The caller offers; we ring (180) and accept with our answer; the caller acknowledges and hangs up.',
      OPTIONS + uac_invite(SDP_BOB(2, 6000)) + recv('100', optional=True) + recv('180') +
      recv('200', actions=ereg('m=audio 40000 RTP/AVP 0', 'answer', 'body')) + ACK_2XX() +
      '  <pause milliseconds="100"/>\n' + UAC_BYE,
      'answer')

write('call_uac_2xx_retransmission',
      'The caller holds its ACK back for 1.2 s: our 200 comes again meanwhile (RFC 3261 section 13.3.1.4, '
      'T1 = 500 ms; sipp takes the repeats for retransmissions, its message log counts them); then the caller '
      'hangs up.',
      OPTIONS + uac_invite(SDP_BOB(2, 6000)) + recv('100', optional=True) + recv('180', optional=True) +
      recv('200', actions=ereg('m=audio 40000 RTP/AVP 0', 'answer', 'body')) +
      '  <pause milliseconds="1200"/>\n' + ACK_2XX() + '  <pause milliseconds="100"/>\n' + UAC_BYE,
      'answer')

write('call_uac_offerless',
      'The caller sends an INVITE without SDP: we offer in the 200 and its answer comes in the ACK; we hang up.',
      OPTIONS + uac_invite(NOBODY) + recv('100', optional=True) + recv('180', optional=True) +
      recv('200', actions=ereg('m=audio 40000 RTP/AVP 0', 'offer', 'body')) + ACK_2XX(SDP_BOB(3, 6002)) +
      recv('BYE') + msg(reply('200 OK', to_tag=False)),
      'offer')

for code in ('486', '603'):
    write('call_uac_rejected_' + code,
          'We reject the caller\'s INVITE with %s.' % code,
          OPTIONS + uac_invite(SDP_BOB(2, 6000)) + recv('100', optional=True) + recv('180', optional=True) +
          recv(code) + ACK_FAILURE)

write('call_uac_cancel_ringing',
      'The caller cancels while we ring: 200 for the CANCEL, 487 for the INVITE (RFC 3261 section 9.2).',
      OPTIONS + uac_invite(SDP_BOB(2, 6000)) + recv('100', optional=True) + recv('180') +
      msg(uac_request('CANCEL', 1, branch='z9hG4bK[pid]i[call_number]').replace('Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n', ''), retrans=True) +
      recv('487') + recv('200') + ACK_FAILURE)

write('call_uac_cancel_early',
      'The caller cancels before any provisional response of ours but the 100.',
      OPTIONS + uac_invite(SDP_BOB(2, 6000)) + recv('100') +
      msg(uac_request('CANCEL', 1, branch='z9hG4bK[pid]i[call_number]').replace('Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n', ''), retrans=True) +
      recv('487') + recv('200') + ACK_FAILURE)
