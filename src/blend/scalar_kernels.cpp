// The scalar kernel table: the definition of the numbers.
#include "blend/kernels.hpp"
#include "blend/scalar_rows.hpp"

namespace quorvane::blend {

const KernelTable& scalar_kernels() noexcept {
    static constexpr KernelTable table{{
        scalar::full_plane<1>,
        scalar::full_plane<3>,
        scalar::full_plane<4>,
        scalar::half_plane<1>,
        scalar::half_plane<2>,
    }};
    return table;
}

}  // namespace quorvane::blend
