// The nine scenarios as they were first fixed: every test of the golden
// program's own works from these rows (or from the catalogue itself), so
// that a row added to the catalogue, or one changed there on purpose,
// breaks nothing but catalogue_test, which holds these rows in place.
#pragma once

#include <string_view>
#include <vector>

#include "catalogue.h"

namespace golden {

const std::vector<Scenario>& fixed_rows();

// The fixed row of that test name; throws std::invalid_argument otherwise.
const Scenario& scenario(std::string_view test_name);

}  // namespace golden
