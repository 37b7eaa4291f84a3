#include "support/days.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/files.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

struct Row {
    std::string t, irradiance, ambient, inlet;
};

std::vector<Row> example_rows() {
    std::istringstream in(slurp(fs::path(VANTRA_EXAMPLE_DIR) / "extinp.txt"));
    std::vector<Row> rows;
    for (Row r; in >> r.t >> r.irradiance >> r.ambient >> r.inlet;) rows.push_back(r);
    return rows;
}

std::string table(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows)
        out += r.t + " " + r.irradiance + " " + r.ambient + " " + r.inlet + "\n";
    return out;
}

// The example's samples, 15 s apart from `start` (written as given).
std::string shifted(const std::string& start) {
    std::vector<Row> rows = example_rows();
    const double t0 = std::stod(start);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", t0 + 15.0 * static_cast<double>(i));
        rows[i].t = i == 0 ? start : text;
    }
    return table(rows);
}

std::string with_clock_offset(const std::string& pv, const std::string& offset) {
    std::istringstream in(pv);
    std::string out;
    std::string value;
    for (int i = 1; in >> value; ++i) out += (i == 18 ? offset : value) + "\n";
    return out;
}

}  // namespace

std::vector<Day> comparison_days() {
    const std::string pv = slurp(fs::path(VANTRA_EXAMPLE_DIR) / "pv.txt");
    const std::string example = slurp(fs::path(VANTRA_EXAMPLE_DIR) / "extinp.txt");

    // An hour of weak sun, an hour of strong sun, then the example's.
    std::vector<Row> rows = example_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i < 240)
            rows[i].irradiance = "120.0";
        else if (i < 480)
            rows[i].irradiance = "1050.0";
    }

    return {
        {"example", pv, example},
        {"start_37800_3", pv, shifted("37800.3")},
        {"start_3_37_sun_up", with_clock_offset(pv, "-9.0"), shifted("3.37")},
        {"chebyshev", pv,
         "39600.0 800.0 27.0 152.0\n"
         "-1d60 60.0 1.5 4.0\n"
         "0 -90.0 -0.4 1.5\n"
         "0 35.0 0.2 -0.8\n"
         "0 -20.0 0 0.3\n"
         "50400.0 12.0 0.1 0.0\n"},
        {"flow_on_both_bounds", pv, table(rows)},
    };
}

std::vector<engine::Profile> profiles() {
    std::vector<engine::Profile> out(4);
    out[0].fill(0.004);
    for (int k = 0; k < engine::kIntervals; ++k) {
        out[1][k] = k % 3 == 0 ? 0.002 : (k % 3 == 1 ? 0.012 : 0.0071);
        out[2][k] = 0.003 + 0.00005 * k;
        out[3][k] = k < 90 ? 0.0215 : 0.0005;
    }
    return out;
}

void write_day(const Day& day, const fs::path& dir) {
    spit(dir / "pv.txt", day.pv);
    spit(dir / "extinp.txt", day.extinp);
}

std::unique_ptr<opt::Problem> load_day(const Day& day) {
    ScratchDir dir;
    write_day(day, dir.path());
    auto problem = std::make_unique<opt::Problem>();
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    const bool ok = opt::start_up(*problem);
    fs::current_path(here);
    if (!ok) throw std::runtime_error(day.name + ": inputs did not load");
    return problem;
}

}  // namespace testing_support
