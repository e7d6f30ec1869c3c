// The records that pass between gathering, congregation, validation and building of form pages.
//
// CongregationInput maps route texts, exactly as definitions write them (sorted by bytes, case kept),
// to everything gathered for that route; looking up an absent text inserts an empty PageInput.
// CongregationOutput holds the congregated pages in order; addPage drops every page of an equal route
// before appending the new one.
#pragma once

#include "gui/shared/Forms/FormsData.h"
#include "gui/shared/Translations/TranslationRequest.h"
#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_route_pattern.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Forms::Input::Congregation {

class CongregatorException : public krel::make_exception_type<FormsException> {
public:
    using krel::make_exception_type<FormsException>::make_exception_type;
};

struct PageInput {
    krel::array<krel::json2::object> transformations;
    krel::optional<Rurezizer::Translations::TranslationRequest> title;
    krel::optional<krel::json2::object> defaultStorage;
};

using CongregationInput = krel::array_map<krel::string, PageInput>;

struct CongregatedPage {
    krel::route_pattern route;
    krel::array<krel::json2::object> items;
    krel::optional<Rurezizer::Translations::TranslationRequest> title;
    krel::optional<krel::json2::object> defaultStorage;
};

class CongregationOutput {
public:
    void addPage(krel::shared_ptr<CongregatedPage> page);
    const krel::array<krel::shared_ptr<CongregatedPage>>& pages() const noexcept { return _pages; }

private:
    krel::array<krel::shared_ptr<CongregatedPage>> _pages;
};

} // namespace Forms::Input::Congregation
