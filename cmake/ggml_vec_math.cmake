# GELU in its error-function form and tanh, sixteen values at a time (part of the
# patched copy of ops.cpp, included by ggml_attention.cmake on its text, and of a
# patched copy of unary-ops.cpp written here). ggml computes erff and tanhf one value
# at a time; at the shapes of a speech encoder's feed-forward blocks and convolution
# stem (a few million values per utterance) that is a tenth of the encoder's work. The
# vector forms are in ggml_vec_math.inc: erf within 1.34 and tanh within 1.26 units
# in the last place of the exact functions over every F32 input (glibc's erff and
# tanhf: 0.97 and 2.19), so a value may differ from ggml's in its last bits. Processors without AVX-512 keep erff
# and tanhf. The sources under .deps are never changed; a ggml that no longer reads as
# expected stops the configure step.

set(_vec_math_src "${CMAKE_CURRENT_LIST_DIR}/ggml_vec_math.inc")
file(READ "${_vec_math_src}" _vec_math)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_vec_math_src}")

# ops.cpp (the text in _ops_text): the F32 rows of GELU_ERF.
ggml_patch_replace(_ops_text ops.cpp "#include \"vec.h\"
" "#include \"vec.h\"
${_vec_math}
")
ggml_patch_replace(_ops_text ops.cpp "        ggml_vec_gelu_erf_f32(nc,
                (float *) ((char *) dst->data  + i3*nb3  + i2*nb2  + i1*nb1),
                (float *) ((char *) src0->data + i3*nb03 + i2*nb02 + i1*nb01));
" "        ggml_vec_gelu_erf_f32_wide(nc,
                (float *) ((char *) dst->data  + i3*nb3  + i2*nb2  + i1*nb1),
                (float *) ((char *) src0->data + i3*nb03 + i2*nb02 + i1*nb01));
")

# unary-ops.cpp: the F32 rows of TANH; other types keep ggml's loop.
set(_unary_src "${PARLIVO_DEPS_DIR}/ggml/src/ggml-cpu/unary-ops.cpp")
set(_unary_dir "${CMAKE_BINARY_DIR}/ggml-cpu-unary")
file(READ "${_unary_src}" _unary_text)
ggml_patch_replace(_unary_text unary-ops.cpp "#include \"unary-ops.h\"
" "#include \"unary-ops.h\"
#include \"vec.h\"
${_vec_math}
")
ggml_patch_replace(_unary_text unary-ops.cpp "void ggml_compute_forward_tanh(const ggml_compute_params * params, ggml_tensor * dst) {
    unary_op<op_tanh>(params, dst);
}
" "void ggml_compute_forward_tanh(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32 || dst->type != GGML_TYPE_F32) {
        unary_op<op_tanh>(params, dst);
        return;
    }
    GGML_ASSERT(ggml_is_contiguous_rows(src0) && ggml_is_contiguous_rows(dst) && ggml_are_same_shape(src0, dst));
    GGML_TENSOR_UNARY_OP_LOCALS
    const auto [ir0, ir1] = get_thread_range(params, src0);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i03 = ir/(ne02*ne01);
        const int64_t i02 = (ir - i03*ne02*ne01)/ne01;
        const int64_t i01 = (ir - i03*ne02*ne01 - i02*ne01);
        ggml_vec_tanh_f32_wide(ne0, (float *) ((char *) dst->data + i03*nb3 + i02*nb2 + i01*nb1),
                               (const float *) ((const char *) src0->data + i03*nb03 + i02*nb02 + i01*nb01));
    }
}
")
ggml_patch_use_copy(ggml-cpu/unary-ops.cpp "${_unary_dir}" _unary_text)
