# ML-KEM-768 from the pinned PQClean sources unpacked by scripts/setup.
set(PQCLEAN_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/third_party/pqclean/deps/PQClean)
set(MLKEM_DIR ${PQCLEAN_ROOT}/crypto_kem/ml-kem-768/clean)
if(NOT EXISTS ${MLKEM_DIR}/kem.c)
  message(FATAL_ERROR "ML-KEM sources missing in ${MLKEM_DIR}: run scripts/setup first")
endif()
add_library(mlkem768 STATIC
  ${MLKEM_DIR}/cbd.c ${MLKEM_DIR}/indcpa.c ${MLKEM_DIR}/kem.c ${MLKEM_DIR}/ntt.c
  ${MLKEM_DIR}/poly.c ${MLKEM_DIR}/polyvec.c ${MLKEM_DIR}/reduce.c
  ${MLKEM_DIR}/symmetric-shake.c ${MLKEM_DIR}/verify.c
  ${PQCLEAN_ROOT}/common/fips202.c ${PQCLEAN_ROOT}/common/randombytes.c)
target_include_directories(mlkem768 PRIVATE ${PQCLEAN_ROOT}/common)
target_include_directories(mlkem768 INTERFACE ${MLKEM_DIR})
set_target_properties(mlkem768 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(mlkem768 PRIVATE -O3 -w)
