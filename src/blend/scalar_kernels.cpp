// The scalar kernel table: the definition of the numbers.
#include "blend/kernels.hpp"
#include "blend/scalar_rows.hpp"

namespace quorvane::blend {
namespace {

// A single target; scalar::plane takes the full-resolution path when both shifts are zero, and the
// subsampled path otherwise.
template <typename Sample, int Samples>
void one_plane(const Target* t, const Clipped& layer) {
    scalar::plane<Sample, Samples>(*t, layer);
}

// Blends the same layer into two targets in turn, each of one sample per pixel.
template <typename Sample>
void plane_pair(const Target* t, const Clipped& layer) {
    scalar::plane<Sample, 1>(t[0], layer);
    scalar::plane<Sample, 1>(t[1], layer);
}

// The sub_two kinds reuse one_plane with two interleaved samples per pixel; the sub_pair kinds
// blend two planes.
constexpr KernelTable table = kernel_table_of({
    {PlaneKind::one8, one_plane<std::uint8_t, 1>},
    {PlaneKind::two8, one_plane<std::uint8_t, 2>},
    {PlaneKind::three8, one_plane<std::uint8_t, 3>},
    {PlaneKind::four8, one_plane<std::uint8_t, 4>},
    {PlaneKind::sub_pair8, plane_pair<std::uint8_t>},
    {PlaneKind::sub_two8, one_plane<std::uint8_t, 2>},
    {PlaneKind::one16, one_plane<std::uint16_t, 1>},
    {PlaneKind::two16, one_plane<std::uint16_t, 2>},
    {PlaneKind::sub_pair16, plane_pair<std::uint16_t>},
    {PlaneKind::sub_two16, one_plane<std::uint16_t, 2>},
});

}  // namespace

// Every call returns the same table.
const KernelTable& scalar_kernels() noexcept { return table; }

}  // namespace quorvane::blend
