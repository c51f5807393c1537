#pragma once

#include <algorithm>

namespace pairhub {

// A rate with room for a burst: at most `burst` tokens, `rate` more each second, and an action
// that costs more tokens than are left is refused. A full bucket is the same as a new one, so
// whoever keeps buckets may forget those that are full. Times are seconds on a steady clock (only
// differences count). Not thread-safe: its owner's lock guards it.
class TokenBucket {
  public:
    TokenBucket(double rate, double burst, double now)
        : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

    // Takes `cost` tokens when there are that many; false, with nothing taken, otherwise.
    bool take(double now, double cost = 1) {
        refill(now);
        if (tokens_ < cost) {
            return false;
        }
        tokens_ -= cost;
        return true;
    }

    bool full(double now) {
        refill(now);
        return tokens_ >= burst_;
    }

  private:
    void refill(double now) {
        if (now > last_) {
            tokens_ = std::min(burst_, tokens_ + (now - last_) * rate_);
            last_ = now;
        }
    }

    double rate_;
    double burst_;
    double tokens_;
    double last_;
};

}  // namespace pairhub
