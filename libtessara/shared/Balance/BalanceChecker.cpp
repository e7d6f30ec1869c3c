#include "shared/Balance/BalanceChecker.h"

namespace Balance {

namespace {

Rurezizer::FactoryRegistry<Checker, Registrator::Account>& registry() {
    static Rurezizer::FactoryRegistry<Checker, Registrator::Account> instance;
    return instance;
}

} // namespace

const Record& emptyRecord() {
    static const Record record;
    return record;
}

Checker::~Checker() = default;

CheckerRegistration::CheckerRegistration(std::int32_t priority, CheckerFactory factory)
    : _registration(std::make_unique<Rurezizer::FactoryRegistry<Checker, Registrator::Account>::Registration>(
          registry(), priority, std::move(factory))) {}

CheckerRegistration::~CheckerRegistration() = default;

std::unique_ptr<Checker> chooseChecker(const Registrator::Account& account) {
    return registry().make(account);
}

} // namespace Balance
