# Part of the patched copy of ggml-cpu.c (included by ggml_barrier.cmake, which
# writes the copy): ggml computes tanh on one worker while the others wait at the
# node's barrier, which for a stem activation of a few million values (moonshine's
# first convolution) is several milliseconds of one thread. Here tanh shares its rows
# among all workers, as GELU and SiLU do; every value is the same tanhf as before.

ggml_patch_replace(_text ggml-cpu.c "                case GGML_UNARY_OP_STEP:
                case GGML_UNARY_OP_TANH:
                case GGML_UNARY_OP_ELU:
" "                case GGML_UNARY_OP_STEP:
                case GGML_UNARY_OP_ELU:
")

ggml_patch_replace(_text ggml-cpu.c "                case GGML_UNARY_OP_GELU:
                case GGML_UNARY_OP_GELU_ERF:
                case GGML_UNARY_OP_GELU_QUICK:
" "                case GGML_UNARY_OP_TANH:
                case GGML_UNARY_OP_GELU:
                case GGML_UNARY_OP_GELU_ERF:
                case GGML_UNARY_OP_GELU_QUICK:
")
