#include "sip/sip_builders.h"

namespace Sip {

namespace {

// Deep copy of `parent`'s child `name` appended to `to`; nothing when the child is absent, so a copied
// message never gains empty headers its source did not have.
void copy_child(tree& to, const tree& parent, text_ref name) {
    const std::int32_t i = parent.find_node_index(name);
    if (i >= 0)
        to.add_node(parent.nodes[i]);
}

} // namespace

void make_response(krel::auto_ptr<tree>& out, text_ref code, text_ref phrase, const tree& request) {
    out = krel::auto_ptr<tree>(new tree(krel::stable_array<char>("Response")));
    tree& response = *out;
    set_attribute(response, "code", code);
    set_attribute(response, "phrase", phrase);
    const tree& request_headers = child(request, "Headers");
    const tree& via_list = child(request_headers, "Via-List");
    const std::int32_t top = via_list.find_node_index("Via");
    if (attribute(request, "transport") == text_ref("udp") && top >= 0) {
        const tree& via = via_list.nodes[top];
        const tree& params = child(via, "Params");
        text_ref host;
        if (has_attribute(params, "maddr"))
            host = attribute(params, "maddr");
        else if (has_attribute(params, "received"))
            host = attribute(params, "received");
        else
            host = attribute(via, "host");
        text_ref port = "5060";
        if (has_attribute(params, "rport"))
            port = attribute(params, "rport");
        else if (has_attribute(via, "port"))
            port = attribute(via, "port");
        set_attribute(response, "host", host);
        set_attribute(response, "port", port);
    } else {
        set_attribute(response, "host-name", attribute(request, "host-name"));
        set_attribute(response, "host", attribute(request, "host"));
        set_attribute(response, "port", attribute(request, "port"));
    }
    set_attribute(response, "transport", attribute(request, "transport"));
    tree& headers = child_add(response, "Headers");
    copy_child(headers, request_headers, "From");
    copy_child(headers, request_headers, "Call-ID");
    copy_child(headers, request_headers, "CSeq");
    copy_child(headers, request_headers, "Via-List");
    copy_child(headers, request_headers, "To");
}

void make_trying(krel::auto_ptr<tree>& out, const tree& request) {
    make_response(out, "100", "Trying", request);
    copy_child(child_add(*out, "Headers"), child(request, "Headers"), "Timestamp");
}

void make_ack(krel::auto_ptr<tree>& out, const tree& request, const tree& response) {
    out = krel::auto_ptr<tree>(new tree(krel::stable_array<char>("Request")));
    tree& ack = *out;
    set_attribute(ack, "method", "ACK");
    set_attribute(ack, "version", "SIP/2.0");
    set_attribute(ack, "host", attribute(request, "host"));
    set_attribute(ack, "port", attribute(request, "port"));
    text_ref transport = attribute(request, "transport");
    if (transport.empty())
        transport = attribute(response, "transport");
    set_attribute(ack, "transport", transport);
    const tree& request_headers = child(request, "Headers");
    tree& headers = child_add(ack, "Headers");
    headers.add_node(krel::stable_array<char>("Max-Forwards"), krel::stable_array<char>("70"));
    copy_child(headers, request_headers, "Call-ID");
    copy_child(headers, request_headers, "From");
    set_attribute(ack, "uri", attribute(request, "uri"));
    copy_child(headers, child(response, "Headers"), "To");
    const tree& via_list = child(request_headers, "Via-List");
    const std::int32_t top = via_list.find_node_index("Via");
    if (top >= 0)
        headers.add_node(krel::stable_array<char>("Via-List")).add_node(via_list.nodes[top]);
    const std::int32_t cseq = request_headers.find_node_index("CSeq");
    if (cseq >= 0)
        set_attribute(headers.add_node(request_headers.nodes[cseq]), "method", "ACK");
    copy_child(headers, request_headers, "Route-List");
}

} // namespace Sip
