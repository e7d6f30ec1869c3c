#pragma once

// The presence document reader: krel::pidf::presence::from_xml (declared with the model in
// krel_presence.h, defined in krel_presence_reader.cpp).
//
// The reader is lenient. It first rewrites the tree's namespace prefixes (xml::tree::rename_prefixes) so
// that every name in one of the six presence namespaces carries the canonical prefix of the table below,
// whatever the sender declared; it then interprets the elements it knows by those names, keeps every
// other attribute and element verbatim in the record where it stood, checks no text, and refuses a
// document only when the root is not "pidf:presence", the root has no "entity" or a "dm:person" has no
// "id". A tuple without "id" or "pidf:status" becomes an empty tuple; a device without "id" or
// "dm:deviceID" is kept, untouched, among the document's extension elements, and the other devices are
// read as usual. A repeated single-valued child (a second "dm:deviceID", a tuple's second
// "pidf:contact") is kept as an extension; the first gives the value.
//
// Namespaces outside the table get the prefixes "ns1", "ns2" ... in document order, so that elements
// kept from them stay namespace-well-formed when the writer puts them back (a name made of the
// namespace URI and the local part would not be). A prefix the document uses without declaring it (and
// which therefore keeps its name) is skipped in that sequence. Names in those namespaces are never
// interpreted.
//
// Hostile input: the reader walks the tree without recursion and handles each element in time linear in
// its children and attributes; it keeps nothing but what the tree held.

#include "krel_presence.h"
#include "krel_xml_tree.h"

namespace krel::pidf {

// Namespace URI -> canonical prefix, sorted by URI: the presence namespaces the reader interprets.
xml::namespace_map reader_namespaces();

} // namespace krel::pidf
