// The PLC's clock as the controller believes it. A reading far from where
// the clock should be (the last good reading carried on at the clock's pace)
// is a glitch until the same jump persists; a clock that stands still, or
// reads what no clock of seconds reads, is carried on at its last pace, as
// through an outage, until it moves or reads well again.
#pragma once

#include <optional>

namespace control {

class PlantClock {
  public:
    enum class Fault { none, stands, implausible };

    // `sample`: the seconds between samples. A clock that has not moved for
    // half of that (at its pace, and at least kStandWall) stands still.
    explicit PlantClock(double sample);

    // A reading `c` taken at wall time `wall` (s, any origin, never going
    // back), give or take `spread` s: a request's middle and half its
    // length, for its answer may have been read at any moment of it. True
    // when it is the time: the clock then reads `c`.
    bool read(double c, double wall, double spread = 0.0);

    // The time at `wall`: the last good reading carried on at the pace;
    // none before the first good reading.
    std::optional<double> at(double wall) const;

    Fault fault() const { return fault_; }
    double pace() const { return pace_; }  // clock seconds per wall second
    bool pace_measured() const { return pace_measured_; }
    // Glitches left out since the last call, and the first of them.
    int take_glitches(double& first);
    // The step of a jump taken since the last call (new reading less where
    // the clock should have been), false when none was.
    bool take_step(double& step);

    // A reading beyond this is no clock of seconds (about 300 years).
    static constexpr double kMostClock = 1e10;
    // A jump, or a reading no clock gives, persists when this many readings
    // in a row over at least kConfirmWall seconds say so.
    static constexpr int kConfirmReads = 5;
    static constexpr double kConfirmWall = 0.1;
    static constexpr double kStandWall = 0.5;
    // Until its pace is measured a clock may run this many times faster
    // than the wall (a plant simulated): a reading ahead by no more is the
    // time.
    static constexpr double kMostPace = 1000.0;

  private:
    double tolerance(double span, double spread) const;
    // Whether `c` read at `wall` is where a clock that read `from_c` at
    // `from_w` would be.
    bool follows(double c, double wall, double spread, double from_c, double from_w) const;
    void accept(double c, double wall, double spread, bool fresh);

    double stand_;  // clock seconds unmoved that make it stand still
    double floor_;  // the least jump taken for one
    bool known_ = false;
    double c_ = 0.0, w_ = 0.0;              // the last good reading, when
    double moved_c_ = 0.0, moved_w_ = 0.0;  // where it last changed
    double spread_ = 0.0;                   // the last good reading's
    double pace_ = 1.0, pace_c_ = 0.0, pace_w_ = 0.0, pace_spread_ = 0.0;
    bool pace_from_change_ = false, pace_measured_ = false;
    // Readings left out in a row; of them, a jump read alike, and those no
    // clock gives.
    int left_out_ = 0;
    double left_first_ = 0.0;
    int jump_reads_ = 0;
    double jump_c_ = 0.0, jump_w_ = 0.0, jump_first_w_ = 0.0;
    int bad_reads_ = 0;
    double bad_first_w_ = 0.0;
    Fault fault_ = Fault::none;
    int glitches_ = 0;
    double glitch_first_ = 0.0;
    bool stepped_ = false;
    double step_ = 0.0;
};

}  // namespace control
