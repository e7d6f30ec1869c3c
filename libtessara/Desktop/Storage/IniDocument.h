// The desktop's settings files (persistentStorage.ini and its siblings) in the INI form that the
// desktop toolkit's settings class writes, so that the application and this layer share the files:
//
//   [General]
//   isTranslationsModeEnabled=1
//   %U043A%U043B%U044E%U0447="a=b; \"c\"\n\xe9"
//
// Names: "group/key" is the entry "key" of the section [group]; a name without "/" lives in
// [General] (and in the lines before the first section, which belong to it too). A name loses
// leading, trailing and doubled "/" first. Letters, digits, "_", "-" and "." stay as they are in a
// written key, "/" inside a key becomes "\", every other UTF-16 unit up to 0xFF becomes "%XX" and
// the others "%UXXXX". A group named "General" in any letter case is written "[%General]".
//
// Texts: control characters, quotes and backslashes are escaped ("\n", "\"", "\\", "\xHH..." with
// as many hex digits as follow, hence a digit after a hex escape is escaped too); every unit from
// 0x7F up is written as a hex escape, so a written line is plain ASCII and reads back alike whether
// the reader takes raw bytes as Latin-1 or as UTF-8. A text with ",", ";" or "=", or beginning or
// ending with a space, is quoted; a text beginning with "@" gets a second "@" (a single "@" marks a
// typed value), and one holding a NUL is written as the typed value "@String(...)". Texts that are not valid
// UTF-8 have each bad sequence replaced by U+FFFD.
//
// Reading is as lenient as the toolkit's: ";" starts a comment, quotes may span lines, a backslash
// before a line end continues the line, an unquoted "," makes a list (which reads as its item when
// it has exactly one, else as the empty text), "@ByteArray(...)" and "@String(...)" read as their
// contents, other typed values ("@Invalid()", "@Variant(...)", "@Rect(...)") as the empty text, and
// raw bytes as UTF-8 where they form it, else as Latin-1. Of entries with the same name the last one
// counts. Nothing in a document is ever refused.
//
// setValue changes only the bytes of the entry it sets: every other line, comments, unknown sections
// and lines this reader skips stay byte for byte, so a file another program keeps entries in loses
// none of them.
//
// Thread: plain values; any thread.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace Rurezizer::Storage {

class IniDocument {
public:
    struct Entry {
        krel::string name; // "group/key", or "key" for [General]
        krel::string text;
    };

    // An empty document.
    IniDocument() = default;
    // The document whose file holds the bytes.
    explicit IniDocument(krel::string_ref bytes);

    // What the file holds.
    const krel::string& bytes() const noexcept { return _bytes; }

    // The text of the last entry of the name; empty when there is none.
    krel::optional<krel::string> value(krel::string_ref name) const;
    // Every entry in the order of the file, names as the reader forms them.
    krel::array<Entry> entries() const;

    // Replaces the last entry of the name (dropping earlier ones of the same name), or adds one at the
    // end of the name's section, adding the section when the document has none. A name that is empty
    // once its slashes are trimmed raises krel::runtime_exception "Empty settings key".
    void setValue(krel::string_ref name, krel::string_ref text);

    // A typed value of the toolkit's, "@Type(bytes)": "ByteArray" for raw bytes, "Variant" and
    // "DateTime" for its serialised values, whose bytes only the toolkit reads.
    struct TypedValue {
        krel::string type;  // letters only: "ByteArray"
        krel::string bytes; // as the toolkit wrote them, each byte a Latin-1 character in the file
    };
    // The last entry of the name when it holds a typed value; none when there is no entry or it
    // holds a text (a text that begins with "@@" is a text).
    krel::optional<TypedValue> typedValue(krel::string_ref name) const;
    // Sets the entry as setValue does, to "@type(bytes)". A type that is not made of letters only
    // raises krel::runtime_exception "Invalid settings value type"; an empty name, "Empty settings key".
    void setTypedValue(krel::string_ref name, krel::string_ref type, krel::string_ref bytes);

    // Removes every entry of the name, each with the rest of its line (a comment after it) and its
    // line break; every other byte stays. Returns whether there was one.
    bool remove(krel::string_ref name);

private:
    krel::string _bytes;
};

} // namespace Rurezizer::Storage
