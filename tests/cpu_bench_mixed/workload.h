/* The mixed integer workload of the CPU benchmark: ROUNDS rounds, a checksum of them. */
#ifndef KV_BENCH_WORKLOAD_H
#define KV_BENCH_WORKLOAD_H
unsigned kv_workload(unsigned rounds);
#endif
