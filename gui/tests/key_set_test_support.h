#pragma once

// Shared pieces of the GUI-logic key-set tests: a ring that records the order keys register in and
// can refuse one, and the checks every key set's table gets (names, types, access and defaults in
// declaration order; no partial key set after a refused key).

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_shared_ptr.h"

#include "preference_keys_test_support.h"

namespace key_set_test {

using prefs_test::str;

using prefs_test::RecordingContainer;

struct Row {
    const char* name;
    const char* type;
    bool readOnly;
    const char* defaultText;
};

// Every row's key is registered under its name with its type, access and default text, in the
// table's order, and the ring holds nothing else.
inline void expectKeyTable(const RecordingContainer& ring, std::span<const Row> table) {
    std::vector<std::string> expectedOrder;
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        expectedOrder.push_back(row.name);
        const PreferenceKeys::BasicKey* key = ring.findKey(krel::string_ref(row.name));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(str(key->name().view()), row.name);
        EXPECT_EQ(str(key->typeName().view()), row.type);
        EXPECT_EQ(key->readOnly(), row.readOnly);
        EXPECT_EQ(str(key->defaultValue().view()), row.defaultText);
    }
    EXPECT_EQ(ring.order, expectedOrder);
    EXPECT_EQ(ring.keyCount(), static_cast<std::int32_t>(table.size()));
}

// The ring refuses the key of each position in turn: the key set is not built, the keys built
// before it have left the ring, and the exception names the refused key.
template <class K>
void expectNoPartialKeySet(std::span<const Row> table, std::initializer_list<int> positions) {
    for (const int failAt : positions) {
        SCOPED_TRACE(failAt);
        RecordingContainer ring;
        ring.failAt = failAt;
        try {
            krel::auto_ptr<K> keys(new K(ring));
            ADD_FAILURE() << "no exception";
        } catch (const krel::runtime_exception& e) {
            const krel::array<krel::string> notes = e.context_texts();
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(str(notes[0].view()), std::string("creating key ") + table[failAt - 1].name);
        }
        EXPECT_EQ(ring.keyCount(), 0);
        EXPECT_EQ(ring.order.size(), static_cast<std::size_t>(failAt - 1));
    }
}

} // namespace key_set_test
