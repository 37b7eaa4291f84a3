#include "vantra-control/plant_clock.hpp"

#include <algorithm>
#include <cmath>

namespace control {

PlantClock::PlantClock(double sample) : stand_(0.5 * sample), floor_(std::max(1.0, 0.5 * sample)) {}

double PlantClock::tolerance(double span, double spread) const {
    // A request may take up to 0.5 s, and a pace measured over seconds is a
    // few percent off once carried over a long outage; each reading is
    // uncertain by its request's spread. Jumps of less than half a sample do
    // the log no harm.
    return std::max(floor_, pace_ * (0.5 + spread + spread_ + 0.05 * span));
}

bool PlantClock::follows(double c, double wall, double spread, double from_c, double from_w) const {
    const double tol = tolerance(wall - from_w, spread);
    // Before its pace is known, a clock's pace is not assumed: at 20 times
    // real time a reading half a second after the last is 10 s on.
    if (!pace_measured_) {
        return c >= from_c - tol &&
               c - from_c <= kMostPace * (wall - from_w + spread + spread_) + tol;
    }
    return std::fabs(c - (from_c + pace_ * (wall - from_w))) <= tol;
}

bool PlantClock::read(double c, double wall, double spread) {
    if (known_ && c == moved_c_ && fault_ != Fault::implausible) {
        if (fault_ == Fault::stands) return false;
        if (wall - moved_w_ >= std::max(kStandWall, stand_ / pace_)) {
            // Carried on from where it stood, at the pace it had.
            fault_ = Fault::stands;
            c_ = moved_c_;
            w_ = moved_w_;
            left_out_ = jump_reads_ = bad_reads_ = 0;
            return false;
        }
    }
    const bool plausible = std::isfinite(c) && std::fabs(c) <= kMostClock;
    if (plausible) {
        bad_reads_ = 0;
        if (!known_ || follows(c, wall, spread, c_, w_)) {
            if (known_ && fault_ == Fault::none && left_out_ > 0 && glitches_++ == 0) {
                glitch_first_ = left_first_;
            }
            accept(c, wall, spread, !known_ || fault_ != Fault::none);
            return true;
        }
        // Far from where the clock should be: the same jump read again and
        // again is the clock's (a plant restarted, midnight), else a glitch.
        if (jump_reads_ > 0 && follows(c, wall, spread, jump_c_, jump_w_)) {
            ++jump_reads_;
        } else {
            jump_reads_ = 1;
            jump_first_w_ = wall;
        }
        jump_c_ = c;
        jump_w_ = wall;
        if (left_out_++ == 0) left_first_ = c;
        if (jump_reads_ >= kConfirmReads && wall - jump_first_w_ >= kConfirmWall) {
            step_ += c - (c_ + pace_ * (wall - w_));
            stepped_ = true;
            accept(c, wall, spread, true);
            return true;
        }
        return false;
    }
    jump_reads_ = 0;
    if (bad_reads_++ == 0) bad_first_w_ = wall;
    if (left_out_++ == 0) left_first_ = c;
    if (bad_reads_ >= kConfirmReads && wall - bad_first_w_ >= kConfirmWall) {
        fault_ = Fault::implausible;
    }
    return false;
}

void PlantClock::accept(double c, double wall, double spread, bool fresh) {
    left_out_ = jump_reads_ = bad_reads_ = 0;
    fault_ = Fault::none;
    if (fresh) {
        // After a jump or a fault the pace is measured anew, and kept
        // meanwhile.
        moved_c_ = c;
        moved_w_ = wall;
        pace_from_change_ = false;
    } else if (c != c_) {
        // Measured between changes, where a clock of whole seconds is exact:
        // first over 0.2 s, then over 2 s; and over ten times the readings'
        // spreads, within a tenth whatever the requests take.
        const double least = 10.0 * (spread + pace_spread_);
        if (!pace_from_change_ || c <= pace_c_) {
            pace_c_ = c;
            pace_w_ = wall;
            pace_spread_ = spread;
            pace_from_change_ = true;
        } else if (wall - pace_w_ >= std::max(pace_measured_ ? 2.0 : 0.2, least)) {
            pace_ = (c - pace_c_) / (wall - pace_w_);
            pace_measured_ = true;
            pace_c_ = c;
            pace_w_ = wall;
            pace_spread_ = spread;
        }
        moved_c_ = c;
        moved_w_ = wall;
    }
    known_ = true;
    c_ = c;
    w_ = wall;
    spread_ = spread;
}

std::optional<double> PlantClock::at(double wall) const {
    if (!known_) return std::nullopt;
    return c_ + pace_ * (wall - w_);
}

bool PlantClock::take_step(double& step) {
    const bool stepped = stepped_;
    step = step_;
    stepped_ = false;
    step_ = 0.0;
    return stepped;
}

int PlantClock::take_glitches(double& first) {
    const int n = glitches_;
    first = glitch_first_;
    glitches_ = 0;
    return n;
}

}  // namespace control
