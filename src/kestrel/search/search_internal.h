// Helpers shared by the single-query and batch searches.
#pragma once

#include <cstddef>
#include <vector>

namespace kestrel_search {

// The `limits` best scores seen so far, smallest on top, so that "at least `limits` hits score >= x" is one
// comparison instead of a count over every hit. With limits <= 0 that condition always holds.
class BestScores {
   public:
    explicit BestScores(int limits);
    void add(float score);
    bool reached(float x) const;

   private:
    size_t cap_;
    std::vector<float> heap_;
};

}  // namespace kestrel_search
