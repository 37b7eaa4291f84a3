// The console programs' model error report, chosen at link time: one
// console line (a free record: one blank before the text), then return.
#include <cstdio>

#include "model/field_model.hpp"

void MEXERRMSGTXT(const char* text) {
    if (text[0] == '\0') return;
    std::fputs(" ", stdout);
    std::fputs(text, stdout);
    std::fputs("\n", stdout);
}

void model::model_error_report(const char* text) {
    MEXERRMSGTXT(text);
}
