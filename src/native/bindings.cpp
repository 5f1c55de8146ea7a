// The extension module dorvel._native: every kernel of the compiled core
// (core.hpp states the contract they keep), with its argument names and
// documentation.
#include "core.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

// Each m.def binds the kernel of the same name declared in core.hpp. The nb::arg names must follow
// the C++ parameter order, because Python callers may pass every argument by keyword.
NB_MODULE(_native, m) {
    using namespace dorvel;

    m.doc() = "Compiled numeric kernels of dorvel (see dorvel._kernels for the dispatching functions).";
    // noconvert() makes nanobind refuse an array whose dtype, dimension count or C-contiguity
    // differs from the parameter's ndarray type, instead of copying it. Such a call fails overload
    // resolution with a TypeError before the kernel runs.
    m.def("smote_stack", &smote_stack, nb::arg("X").noconvert(), nb::arg("Y").noconvert(),
          nb::arg("base").noconvert(), nb::arg("neigh").noconvert(), nb::arg("alpha").noconvert(),
          nb::arg("order").noconvert(), nb::arg("X_out").noconvert(), nb::arg("Y_out").noconvert(),
          "Write X and Y stacked on their rows interpolated between base and neigh into X_out and Y_out.");
    m.def("smote_stack_labels", &smote_stack_labels, nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
          nb::arg("new_labels").noconvert(), nb::arg("base").noconvert(), nb::arg("neigh").noconvert(),
          nb::arg("alpha").noconvert(), nb::arg("order").noconvert(), nb::arg("X_out").noconvert(),
          nb::arg("labels_out").noconvert(),
          "Write X stacked on its interpolated rows into X_out and the labels of those rows into labels_out.");
    m.def("gaussian_stack", &gaussian_stack, nb::arg("X").noconvert(), nb::arg("source").noconvert(),
          nb::arg("noise").noconvert(), nb::arg("order").noconvert(), nb::arg("out").noconvert(),
          "Write X stacked on X[source] + noise into out, rows taken in ``order``.");
    // keep is a plain bool, so nanobind's usual scalar conversion applies to it. noconvert() is
    // kept for the arrays only.
    m.def("gather_stack", &gather_stack, nb::arg("X").noconvert(), nb::arg("Y").noconvert(),
          nb::arg("source").noconvert(), nb::arg("order").noconvert(), nb::arg("keep"),
          nb::arg("X_out").noconvert(), nb::arg("Y_out").noconvert(),
          "Write the byte rows of X (on top of) X[source], and the same rows of Y, in ``order``.");
    m.def("weighted_draws", &weighted_draws, nb::arg("p").noconvert(), nb::arg("u").noconvert(),
          nb::arg("cdf").noconvert(), nb::arg("out").noconvert(),
          "Write into out[i] the position that the legacy choice draws for u[i] with probabilities p.");
    // start is where new_draws begins appending into found. Its int64 return, the number of
    // positions found, is what the caller needs for the next start.
    m.def("new_draws", &new_draws, nb::arg("drawn").noconvert(), nb::arg("seen").noconvert(),
          nb::arg("p").noconvert(), nb::arg("found").noconvert(), nb::arg("start"),
          "Append the positions of drawn not yet in the bitmap seen to found from start on, mark them and "
          "zero their probabilities; return the number found.");
    m.def("probability_sum", &probability_sum, nb::arg("p").noconvert(),
          "The sum of p, or NaN when an entry is negative or NaN.");
    // columns, edges and tables arrive through the stl/vector.h caster as one entry per listed
    // column. histogram_accumulate fails when their lengths differ. combine reaches it as a
    // std::string via stl/string.h.
    m.def("histogram_accumulate", &histogram_accumulate, nb::arg("data").noconvert(), nb::arg("columns"),
          nb::arg("edges").noconvert(), nb::arg("tables").noconvert(), nb::arg("combine"), nb::arg("initialized"),
          nb::arg("acc").noconvert(), "Combine the binned table values of the listed columns of data into acc.");
    m.def("bin_counts", &bin_counts, nb::arg("values").noconvert(), nb::arg("edges").noconvert(),
          nb::arg("hist").noconvert(),
          "Add to hist NumPy's histogram counts of values over the equal-width bins of edges.");
    // key is one of the arrays these kernels update in place. The caller keeps the returned pos
    // and passes it, with the same key, to the next legacy_* call so that the MT19937 stream
    // continues.
    m.def("legacy_shuffle", &legacy_shuffle, nb::arg("x").noconvert(), nb::arg("key").noconvert(), nb::arg("pos"),
          "Shuffle the 8-byte items of x in place as RandomState.shuffle does with the MT19937 state (key, pos); "
          "update key and return the new pos.");
    m.def("legacy_intervals", &legacy_intervals, nb::arg("key").noconvert(), nb::arg("pos"), nb::arg("top"),
          nb::arg("out").noconvert(),
          "Write the draws of a shuffle for i = top, top - 1, ... into out; update key and return the new pos.");
    m.def("legacy_random_sample", &legacy_random_sample, nb::arg("key").noconvert(), nb::arg("pos"),
          nb::arg("out").noconvert(),
          "Write the draws of RandomState.random_sample with the MT19937 state (key, pos) into out; update key "
          "and return the new pos.");
    // .none() lets W be None, which arrives as an invalid ndarray that check_metric_block reads as
    // unweighted rows. The std::optional result becomes None through stl/optional.h when the block
    // was not committed and state was left unchanged.
    m.def("error_sums", &error_sums, nb::arg("T").noconvert(), nb::arg("P").noconvert(),
          nb::arg("W").noconvert().none(), nb::arg("term"), nb::arg("eps"), nb::arg("state").noconvert(),
          "Add the block's per-column sums of an error term, and its weight, into state.");
    // Here state must have shape (6, k + 1), against (2, k + 1) for error_sums. The committed
    // result lists 2k + 1 values.
    m.def("squares_sums", &squares_sums, nb::arg("T").noconvert(), nb::arg("P").noconvert(),
          nb::arg("W").noconvert().none(), nb::arg("state").noconvert(),
          "Merge the block's residual sums of squares, weight, mean and spread into state.");
    // means and stds are 3-D arrays (CCube). method is a string option whose accepted values
    // routing.cpp decides.
    m.def("moe_route", &moe_route, nb::arg("means").noconvert(), nb::arg("stds").noconvert(),
          nb::arg("key").noconvert(), nb::arg("n_active"), nb::arg("method"), nb::arg("epsilon"),
          nb::arg("out_mean").noconvert(), nb::arg("out_std").noconvert(),
          "Aggregate, per sample, the n_active experts with the smallest key.");
}
