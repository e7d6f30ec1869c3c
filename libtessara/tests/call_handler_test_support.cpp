/*
 * Moves an account into the test's map, leaving the caller's object in a moved-from state.
 */
#include "call_handler_test_support.h"

#include <utility>

namespace handler_test {

void putAccount(std::map<std::string, Registrator::Account>& accounts, const std::string& id,
                Registrator::Account&& account) {
    accounts.insert_or_assign(id, std::move(account));
}

} // namespace handler_test
