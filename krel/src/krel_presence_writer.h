#pragma once

// The presence document writer: krel::pidf::presence::to_xml (declared with the model in krel_presence.h,
// defined in krel_presence_writer.cpp).
//
// The document is written for one recipient, filtered by that recipient's permissions (RFC 5025):
//  - block and confirm: the root "pidf:presence" with its attributes and no children;
//  - polite_block: every record, but basic statuses read "closed" and activities and moods "unknown";
//  - allow: everything as stored.
// The provide_* flags further leave out activities, device IDs of tuples, moods, status icons and notes.
// Extension attributes and elements kept by the reader are written back as deep copies, so a document
// read and written again keeps what the reader does not interpret. Every text is written as stored.
//
// Children follow the order of the schemas (RFC 3863 tuple: status, extensions, contact, notes,
// timestamp; RFC 4479 device: extensions, deviceID, notes, timestamp), so a model whose texts are valid
// gives a valid document. A kept repeat of a single-valued child ("pidf:contact", "dm:deviceID", a
// timestamp) is written right after the child it repeats, so that a document read and written back reads
// back the same.
//
// Runs on the caller's thread and only reads the document; several threads may write one document
// nobody changes.

#include <cstdint>

#include "krel_array.h"
#include "krel_presence.h"

namespace krel::pidf {

struct namespace_declaration {
    const char* name;
    const char* value;
};

// The declarations written on every root, in this order, after the root's kept attributes (an attribute
// of the same name among those keeps its place and takes the value).
array_const_ref<namespace_declaration> writer_namespace_declarations() noexcept;

} // namespace krel::pidf
