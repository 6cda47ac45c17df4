# Row runs (ggml_row_fusion.cmake, on the text of ggml-cpu.c in _text) take GELU in its
# error-function form: a product's bias and the GELU after it (a feed-forward block's
# first layer, a convolution stem's bias and activation) are one CPU node. Each row
# goes through the same sixteen-wide GELU as ggml's own node (ggml_vec_math.inc, pasted
# after vec.h as in ops.cpp), so every element keeps its bits.

file(READ "${CMAKE_CURRENT_LIST_DIR}/ggml_vec_math.inc" _vec_math)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_vec_math.inc")
ggml_patch_replace(_text ggml-cpu.c "#include \"vec.h\"
" "#include \"vec.h\"
${_vec_math}
")
ggml_patch_replace(_text ggml-cpu.c "            return ggml_get_unary_op(t) == GGML_UNARY_OP_SILU || ggml_get_unary_op(t) == GGML_UNARY_OP_RELU;
" "            return ggml_get_unary_op(t) == GGML_UNARY_OP_SILU || ggml_get_unary_op(t) == GGML_UNARY_OP_RELU ||
                   ggml_get_unary_op(t) == GGML_UNARY_OP_GELU_ERF;
")
ggml_patch_replace(_text ggml-cpu.c "                    if (ggml_get_unary_op(t) == GGML_UNARY_OP_SILU) {
                        ggml_vec_silu_f32(n, out, in);
                    } else {
" "                    if (ggml_get_unary_op(t) == GGML_UNARY_OP_SILU) {
                        ggml_vec_silu_f32(n, out, in);
                    } else if (ggml_get_unary_op(t) == GGML_UNARY_OP_GELU_ERF) {
                        ggml_vec_gelu_erf_f32_wide(n, out, in);
                    } else {
")
