// The scalar kernel table: the definition of the numbers.
#include "blend/kernels.hpp"
#include "blend/scalar_rows.hpp"

namespace quorvane::blend {
namespace {

template <int Bytes>
void full(const Target* t, const Clipped& layer) {
    scalar::full_plane<Bytes>(t->plane, t->stride, layer, t->paint);
}

void half1_two(const Target* t, const Clipped& layer) {
    scalar::half_plane<1>(t[0].plane, t[0].stride, layer, t[0].paint);
    scalar::half_plane<1>(t[1].plane, t[1].stride, layer, t[1].paint);
}

void half2(const Target* t, const Clipped& layer) { scalar::half_plane<2>(t->plane, t->stride, layer, t->paint); }

}  // namespace

const KernelTable& scalar_kernels() noexcept {
    static constexpr KernelTable table{{full<1>, full<3>, full<4>, half1_two, half2}};
    return table;
}

}  // namespace quorvane::blend
