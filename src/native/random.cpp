// Random draws: positions drawn by probability as the legacy generator's
// choice draws them, and the legacy generator's MT19937 draws (shuffles,
// intervals, uniform samples) over the caller's copy of its state.

#include "core.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace dorvel {

namespace {

// ---------------------------------------------------------------------------
// Draws by probability.
//
// out[i] = the position that the legacy generator's choice draws for u[i]
// with probabilities p: the number of entries of cdf that are <= u[i]
// (NumPy's searchsorted with side "right"), for the cdf that choice forms as
// ``cdf = p.cumsum(); cdf /= cdf[-1]`` (a running sum from the first entry,
// then an element-wise division by its last entry).  The kernel writes that
// cdf into ``cdf``, which may be ``p`` itself (working memory of the caller:
// each entry is read before it is written), and ``out`` may be ``u`` itself;
// no other memory may be shared.
//
// A table of the answers at the points t / B, B a power of two near n / 4
// (exact in binary), bounds every search to the entries between two such
// points.  The draws are uniform over [0, 1) and the points evenly spaced,
// so whatever p, a draw meets n / B entries on average; with weights of a
// long tail (many small ones between a few large), some meet tens.  They
// are compared kDrawScan at a time, up to kDrawRounds times, and only an
// answer beyond those is searched by bisection.  The table (n bytes) stays
// in cache; a draw costs one read of cdf from memory, requested ahead.
constexpr std::size_t kDrawScan = 8;    // entries of cdf compared at once (even)
constexpr std::size_t kDrawRounds = 4;  // comparisons of kDrawScan entries before a bisection
constexpr std::size_t kDrawAhead = 16;  // draws between the request of cdf and its use

using Pair = double __attribute__((vector_size(16)));
using PairCount = std::int64_t __attribute__((vector_size(16)));

// Number of the kDrawScan entries from c that are <= x.
std::size_t count_at_most(const double *c, double x) {
    const Pair xx = {x, x};
    PairCount below = {0, 0};
    for (std::size_t j = 0; j < kDrawScan; j += 2) {
        Pair pair;
        std::memcpy(&pair, c + j, sizeof pair);
        below -= (pair <= xx);  // true is -1 in every lane
    }
    return static_cast<std::size_t>(below[0] + below[1]);
}

// c[i] = w[0] + ... + w[i], summed from the first entry on (NumPy's cumsum).
// Returns the sum, or NaN when an entry is negative or NaN.
double running_sum(const double *w, std::size_t n, double *c) {
    bool refused = false;
    double sum = w[0];
    c[0] = sum;
    for (std::size_t i = 1; i < n; ++i) {
        refused |= !(w[i] >= 0.0);
        sum += w[i];
        c[i] = sum;
    }
    refused |= !(w[0] >= 0.0);
    return refused ? std::numeric_limits<double>::quiet_NaN() : sum;
}

}  // namespace

// The sum of p, or NaN when an entry is negative or NaN: the test of the
// probabilities of a weighted draw in one pass.  Eight running sums over
// blocks of 1024 entries, added up block by block, keep the error below
// (131 + n / 1024) units in the last place of the sum, well within the
// tolerance the caller allows for it.
double probability_sum(CVector p) {
    const char *k = "probability_sum";
    check_aligned(k, "p", p.data());
    const double *w = p.data();
    const std::size_t n = p.shape(0);
    nb::gil_scoped_release release;
    constexpr std::size_t kLanes = 8;
    constexpr std::size_t kBlock = 1024;
    double total = 0.0;
    double low = 0.0;  // the smallest entry, 0 when there are none below
    for (std::size_t s = 0; s < n; s += kBlock) {
        const std::size_t e = std::min(n, s + kBlock);
        double lane[kLanes] = {};
        double least[kLanes] = {};
        std::size_t i = s;
        for (; i + kLanes <= e; i += kLanes) {
            for (std::size_t j = 0; j < kLanes; ++j) {
                lane[j] += w[i + j];
                least[j] = w[i + j] < least[j] ? w[i + j] : least[j];
            }
        }
        for (; i < e; ++i) {
            lane[0] += w[i];
            least[0] = w[i] < least[0] ? w[i] : least[0];
        }
        total += ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
        for (std::size_t j = 0; j < kLanes; ++j) {
            low = least[j] < low ? least[j] : low;
        }
    }
    // A NaN entry makes the sum NaN.
    return low < 0.0 ? std::numeric_limits<double>::quiet_NaN() : total;
}

void weighted_draws(CVector p, CVector u, Vector cdf, Index out) {
    const char *k = "weighted_draws";
    const std::size_t n = p.shape(0);
    const std::size_t m = u.shape(0);
    if (out.shape(0) != m) {
        fail(k, "out must have one entry per draw");
    }
    if (n == 0 || n > 0xFFFFFFFFu) {
        fail(k, "p must have between 1 and 2**32 - 1 entries");
    }
    if (cdf.shape(0) != n) {
        fail(k, "cdf must have one entry per probability");
    }
    check_aligned(k, "p", p.data());
    check_aligned(k, "cdf", cdf.data());
    check_aligned(k, "u", u.data());
    check_aligned(k, "out", out.data());
    {
        // cdf may be p and out may be u, each the very same array: any other
        // output sharing memory with either is refused by the other pair.
        const Region rp = region("p", p), ru = region("u", u), rc = region("cdf", cdf), ro = region("out", out);
        const auto unless = [](const Region &in, const Region &same) {
            return in.begin == same.begin && in.end == same.end ? Region{in.name, 0, 0} : in;
        };
        check_apart(k, {rc, ro}, {unless(rp, rc), unless(ru, ro)});
    }
    const double *w = p.data();
    const double *v = u.data();
    std::int64_t *o = out.data();
    nb::gil_scoped_release release;
    double *c = cdf.data();
    int bits = 0;
    while (bits < 28 && (std::size_t{4} << bits) < n) {
        ++bits;
    }
    const std::size_t B = std::size_t{1} << bits;
    const double scale = static_cast<double>(B);
    std::unique_ptr<std::uint32_t[]> first(new std::uint32_t[B + 1]());
    const double total = running_sum(w, n, c);
    if (!(total > 0.0 && total <= std::numeric_limits<double>::max())) {
        fail(k, "p must be non-negative with a positive finite sum");
    }
    // With p >= 0 the running sum never decreases, nor does its quotient by
    // the total: cdf is sorted within [0, 1] and its last entry is 1.
    // first[t] = number of entries <= t / B, for t = 0 .. B.  Entry i counts
    // from t = ceil(cdf[i] * B) on (the product is exact): each such point
    // records the last entry counted from it, and a running maximum fills
    // the points in between.  The division and the products run over a
    // block at a time, so that they are vectorised apart from the table's
    // scattered writes.  The running sums are read back from cdf, the
    // caller's memory, which another thread may have changed since they
    // were written: the products are clamped to [0, B] (NaN to 0) and kept
    // in a block of their own, which keeps every point within the table.
    constexpr std::size_t kBlock = 512;
    double points[kBlock];
    for (std::size_t s = 0; s < n; s += kBlock) {
        const std::size_t e = std::min(n, s + kBlock);
        for (std::size_t i = s; i < e; ++i) {
            const double q = c[i] / total;
            const double product = q * scale;
            const double low = product > 0.0 ? product : 0.0;
            points[i - s] = low < scale ? low : scale;
            c[i] = q;
        }
        for (std::size_t i = s; i < e; ++i) {
            const double x = points[i - s];
            const std::size_t below = static_cast<std::size_t>(x);
            first[below + (static_cast<double>(below) < x)] = static_cast<std::uint32_t>(i + 1);
        }
    }
    for (std::size_t t = 1; t <= B; ++t) {
        first[t] = std::max(first[t], first[t - 1]);
    }
    // A draw goes through three steps, kDrawAhead draws apart: its point t
    // (t / B <= u < (t + 1) / B exactly, both scalings being by a power of
    // two) and a request of its table entry; a request of the entries of
    // cdf that the table entry (in cache by then) points to; the count.
    // Each draw is read once, before the position of any later draw is
    // written, so out may share the memory of u.  A draw outside [0, 1)
    // takes point 0 and is reported after the loop.  The search reads cdf
    // between table entries, so within it; with a sorted cdf whose last
    // entry is 1 no draw in [0, 1) finds n, which only a cdf changed by
    // another thread could give: positions stay below n.
    constexpr std::size_t kRing = 4 * kDrawAhead;
    double ring_u[kRing];
    std::uint32_t ring_t[kRing];
    bool outside = false;
    for (std::size_t i = 0; i < m + 2 * kDrawAhead; ++i) {
        if (i < m) {
            const double x = read_once(v + i);
            const bool inside = x >= 0.0 && x < 1.0;
            outside |= !inside;
            const auto t = static_cast<std::uint32_t>(inside ? x * scale : 0.0);
            ring_u[i % kRing] = x;
            ring_t[i % kRing] = t;
            __builtin_prefetch(first.get() + t);
        }
        if (i >= kDrawAhead && i - kDrawAhead < m) {
            const std::size_t lo = first[ring_t[(i - kDrawAhead) % kRing]];
            __builtin_prefetch(c + std::min(lo, n - 1));
            __builtin_prefetch(c + std::min(lo + kDrawScan - 1, n - 1));
        }
        if (i >= 2 * kDrawAhead) {
            const std::size_t j = i - 2 * kDrawAhead;
            const double x = ring_u[j % kRing];
            const std::size_t t = ring_t[j % kRing];
            // Entries before lo are <= t / B <= x, entries from hi on are
            // > (t + 1) / B > x: the answer lies between lo and hi.
            const std::size_t lo = first[t];
            std::size_t at = lo;
            bool found = false;
            for (std::size_t r = 0; r < kDrawRounds && !found && at + kDrawScan <= n; ++r) {
                const std::size_t below = count_at_most(c + at, x);
                at += below;
                found = below < kDrawScan;
            }
            if (!found) {
                // (first[t + 1] lies below ``at`` only for a cdf that
                // another thread changed.)
                const std::size_t hi = std::max<std::size_t>(at, first[t + 1]);
                at = static_cast<std::size_t>(std::upper_bound(c + at, c + hi, x) - c);
            }
            o[j] = static_cast<std::int64_t>(std::min(at, n - 1));
        }
    }
    if (outside) {
        fail(k, "draws must lie in [0, 1)");
    }
}

// One round of the legacy generator's draw without replacement by
// probability.  The positions of a round's draws keep their first
// occurrences, in the order of those occurrences (what NumPy's unique with
// return_index, sorted back into draw order, keeps); the positions found
// by the earlier rounds have probability zero and are never drawn again.
// new_draws appends to found, from found[start] on, every entry of drawn
// that the bitmap ``seen`` (bit i of byte i / 8 for position i) does not
// hold, marks it there and zeroes its probability in p, for the next
// round.  Returns the number of positions found so far.
std::int64_t new_draws(CIndex drawn, Flags seen, Vector p, Index found, std::int64_t start) {
    const char *k = "new_draws";
    const std::size_t n = p.shape(0);
    const std::size_t m = drawn.shape(0);
    if (seen.shape(0) < (n + 7) / 8) {
        fail(k, "seen must hold one bit per probability");
    }
    if (start < 0 || static_cast<std::size_t>(start) > found.shape(0) ||
        m > found.shape(0) - static_cast<std::size_t>(start)) {
        fail(k, "found must have room for every draw after start");
    }
    check_aligned(k, "drawn", drawn.data());
    check_aligned(k, "p", p.data());
    check_aligned(k, "found", found.data());
    check_apart(k, {region("seen", seen), region("p", p), region("found", found)}, {region("drawn", drawn)});
    const std::int64_t *d = drawn.data();
    check_indices(k, "drawn", d, m, n);
    std::uint8_t *bits = seen.data();
    double *w = p.data();
    std::int64_t *f = found.data();
    nb::gil_scoped_release release;
    std::size_t at = static_cast<std::size_t>(start);
    for (std::size_t i = 0; i < m; ++i) {
        // Checked again as it is read: another thread may have changed it.
        const std::size_t j = index_at(k, "drawn", d, i, n);
        const auto bit = static_cast<std::uint8_t>(1u << (j & 7));
        if ((bits[j >> 3] & bit) == 0) {
            bits[j >> 3] |= bit;
            w[j] = 0.0;
            f[at++] = static_cast<std::int64_t>(j);
        }
    }
    return static_cast<std::int64_t>(at);
}

namespace {

// ---------------------------------------------------------------------------
// Shuffles with the draws of NumPy's legacy generator.
//
// RandomState.shuffle of a one-dimensional array is a Fisher-Yates loop:
// for i from n - 1 down to 1 it draws j uniformly in [0, i] and swaps items
// i and j.  Each j is drawn by rejection: the smallest all-ones bit mask
// >= i, then 32-bit outputs of MT19937, masked, until one is <= i (64-bit
// outputs, two 32-bit ones high word first, when i > 2**32 - 1).  The
// generator here is that MT19937 over the caller's copy of its state (the
// 624 words of the key and the position in it), which it leaves where
// NumPy's own shuffle leaves it.
class LegacyMt19937 {
   public:
    static constexpr std::size_t kWords = 624;

    LegacyMt19937(std::uint32_t *key, std::size_t pos) : key_(key), pos_(pos) { temper(pos); }

    std::size_t pos() const { return pos_; }

    // out[k] = a uniform draw in [0, top - k] for k < len, where
    // 1 <= top - len + 1 and top <= 2**32 - 1.  Without a branch on the
    // outputs: each one is taken or rejected by arithmetic, with the mask of
    // the bounds between two powers of two fixed.
    void intervals32(std::uint32_t top, std::size_t len, std::uint64_t *out) {
        std::size_t k = 0;
        while (k < len) {
            if (pos_ == kWords) {
                refill();
            }
            std::uint32_t i = top - static_cast<std::uint32_t>(k);  // >= 1
            const std::uint32_t mask = 0xffffffffU >> __builtin_clz(i);
            // the draws whose bound keeps this mask: i > mask / 2
            const std::size_t end = std::min<std::size_t>(len, top - (mask >> 1));
            std::size_t p = pos_;
            for (; k < end && p < kWords; ++p) {
                const std::uint32_t value = tempered_[p] & mask;
                const bool taken = value <= i;
                out[k] = value;
                k += taken;
                i -= taken;
            }
            pos_ = p;
        }
    }

    // A uniform draw in [0, max] for max > 2**32 - 1, from 64-bit outputs.
    std::uint64_t interval64(std::uint64_t max) {
        std::uint64_t mask = max;
        for (int shift = 1; shift < 64; shift *= 2) {
            mask |= mask >> shift;
        }
        std::uint64_t value;
        do {
            value = next64() & mask;
        } while (value > max);
        return value;
    }

    // out[k] = the legacy random_sample draw: (a >> 5) * 2**26 + (b >> 6),
    // divided by 2**53, for two successive outputs a, b.
    void doubles(std::size_t len, double *out) {
        std::size_t k = 0;
        while (k < len) {
            if (pos_ == kWords) {
                refill();
            }
            if (pos_ + 1 == kWords) {
                const std::uint32_t a = tempered_[pos_++] >> 5;
                refill();
                const std::uint32_t b = tempered_[pos_++] >> 6;
                out[k++] = (a * 67108864.0 + b) / 9007199254740992.0;
                continue;
            }
            const std::size_t m = std::min(len - k, (kWords - pos_) / 2);
            const std::uint32_t *t = tempered_ + pos_;
            for (std::size_t i = 0; i < m; ++i) {
                const std::int32_t a = static_cast<std::int32_t>(t[2 * i] >> 5);
                const std::int32_t b = static_cast<std::int32_t>(t[2 * i + 1] >> 6);
                out[k + i] = (a * 67108864.0 + b) / 9007199254740992.0;
            }
            k += m;
            pos_ += 2 * m;
        }
    }

   private:
    std::uint32_t next32() {
        if (pos_ == kWords) {
            refill();
        }
        return tempered_[pos_++];
    }

    std::uint64_t next64() {
        const std::uint64_t high = next32();
        return high << 32 | next32();
    }

    // The outputs of key[from:], tempered.
    void temper(std::size_t from) {
        for (std::size_t i = from; i < kWords; ++i) {
            std::uint32_t y = key_[i];
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680U;
            y ^= (y << 15) & 0xefc60000U;
            y ^= y >> 18;
            tempered_[i] = y;
        }
    }

    void refill() {
        constexpr std::size_t m = 397;
        constexpr std::uint32_t upper = 0x80000000U, lower = 0x7fffffffU;
        auto twist = [](std::uint32_t a, std::uint32_t b, std::uint32_t far) {
            const std::uint32_t y = (a & upper) | (b & lower);
            return far ^ (y >> 1) ^ ((0U - (y & 1U)) & 0x9908b0dfU);
        };
        std::size_t i = 0;
        for (; i < kWords - m; ++i) {
            key_[i] = twist(key_[i], key_[i + 1], key_[i + m]);
        }
        for (; i < kWords - 1; ++i) {
            key_[i] = twist(key_[i], key_[i + 1], key_[i + m - kWords]);
        }
        key_[kWords - 1] = twist(key_[kWords - 1], key_[0], key_[m - 1]);
        pos_ = 0;
        temper(0);
    }

    std::uint32_t *key_;
    std::size_t pos_;
    std::uint32_t tempered_[kWords];
};

// The draws of a shuffle for i = top, top - 1, ..., top - len + 1 (>= 1).
inline void legacy_draws(LegacyMt19937 &g, std::uint64_t top, std::size_t len, std::uint64_t *j) {
    std::size_t k = 0;
    for (; k < len && top - k > 0xffffffffU; ++k) {
        j[k] = g.interval64(top - k);
    }
    if (k < len) {
        g.intervals32(static_cast<std::uint32_t>(top - k), len - k, j + k);
    }
}

// Checks the generator state (key, pos) and returns the position.
std::size_t check_mt_state(const char *kernel, const MtKey &key, std::int64_t pos) {
    if (key.shape(0) != LegacyMt19937::kWords) {
        fail(kernel, "key must hold 624 words");
    }
    if (pos < 0 || pos > static_cast<std::int64_t>(LegacyMt19937::kWords)) {
        fail(kernel, "pos must lie in [0, 624]");
    }
    check_aligned(kernel, "key", key.data());
    return static_cast<std::size_t>(pos);
}

}  // namespace

// Shuffles the 8-byte items of x in place as RandomState.shuffle does, with
// the generator state (key, pos); updates key in place and returns the new
// position.  The draws do not depend on the items: they are made a block
// ahead of the swaps, and the items they will touch are prefetched, so that
// the random reads of one block overlap the draws of the next.
std::int64_t legacy_shuffle(Items x, MtKey key, std::int64_t pos) {
    const char *k = "legacy_shuffle";
    LegacyMt19937 g(key.data(), check_mt_state(k, key, pos));
    check_aligned(k, "x", x.data());
    check_apart(k, {region("x", x), region("key", key)});
    std::uint64_t *items = x.data();
    const std::size_t n = x.shape(0);
    nb::gil_scoped_release release;
    constexpr std::size_t block = 64;
    std::uint64_t j[2][block];
    // The draws still to make are those of i = top .. 1.
    auto draw = [&](std::uint64_t *out, std::size_t top) {
        const std::size_t len = std::min(block, top);
        legacy_draws(g, top, len, out);
        for (std::size_t b = 0; b < len; ++b) {
            __builtin_prefetch(items + out[b], 1);
        }
        return len;
    };
    std::size_t top = n == 0 ? 0 : n - 1;
    std::size_t len = draw(j[0], top);
    for (int cur = 0; len != 0; cur ^= 1) {
        const std::size_t next_top = top - len;
        const std::size_t next_len = draw(j[cur ^ 1], next_top);
        for (std::size_t b = 0; b < len; ++b) {
            std::swap(items[top - b], items[j[cur][b]]);
        }
        top = next_top;
        len = next_len;
    }
    return static_cast<std::int64_t>(g.pos());
}

// out[k] = the draw of a shuffle for i = top - k, with the generator state
// (key, pos) as legacy_shuffle draws them; updates key in place and returns
// the new position.
std::int64_t legacy_intervals(MtKey key, std::int64_t pos, std::uint64_t top, Items out) {
    const char *k = "legacy_intervals";
    LegacyMt19937 g(key.data(), check_mt_state(k, key, pos));
    check_aligned(k, "out", out.data());
    check_apart(k, {region("out", out), region("key", key)});
    if (out.shape(0) > top) {
        fail(k, "out must have at most top entries");
    }
    legacy_draws(g, top, out.shape(0), out.data());
    return static_cast<std::int64_t>(g.pos());
}

// out[k] = the draws of the legacy random_sample from the state (key, pos);
// updates key in place and returns the new position.
std::int64_t legacy_random_sample(MtKey key, std::int64_t pos, Vector out) {
    const char *k = "legacy_random_sample";
    LegacyMt19937 g(key.data(), check_mt_state(k, key, pos));
    check_aligned(k, "out", out.data());
    check_apart(k, {region("out", out), region("key", key)});
    double *o = out.data();
    const std::size_t n = out.shape(0);
    nb::gil_scoped_release release;
    g.doubles(n, o);
    return static_cast<std::int64_t>(g.pos());
}

}  // namespace dorvel
