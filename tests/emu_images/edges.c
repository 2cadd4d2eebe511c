/* The core's exception edges, one case per run. The test's probe block at
 * 0x40007C00 says which case to run, takes the log, raises interrupt lines
 * and sets priorities, enables and the tick (the core's own registers may
 * not be modelled yet, and these cases test the core, not them). */
#include <stdint.h>

#define PROBE ((volatile uint32_t *)0x40007C00u)
enum { P_CASE, P_LOG, P_PEND, P_DONE, P_PRIO, P_ENABLE, P_TICK, P_LEVEL };

#define LINE_A 28u /* priority set per case */
#define LINE_B 29u
#define LINE_C 30u

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
void reset_entry(void);
void default_entry(void);
void tick_entry(void);
void hardfault_entry(void);
void line_a_entry(void);
void line_b_entry(void);
void line_c_entry(void);

__attribute__((section(".isr_vector"), used)) void (*const vectors[16 + 32])(void) = {
    (void (*)(void))0x10010000u, reset_entry,  default_entry, hardfault_entry, default_entry, default_entry,
    default_entry,   0,          0,            0,             0,             default_entry, default_entry,
    0,               default_entry, tick_entry,
    [16 + LINE_A] = line_a_entry, [16 + LINE_B] = line_b_entry, [16 + LINE_C] = line_c_entry};

static volatile uint32_t ticks;
static volatile float fp_result;
static volatile uint32_t fault_pc;
static uint32_t data_word = 0x600DDA7Au;

static void log_word(uint32_t v) { PROBE[P_LOG] = v; }
/* The barriers make the raised line taken before the next instruction, as
 * the architecture promises after an ISB. */
static void pend(uint32_t line) {
  PROBE[P_PEND] = line;
  __asm volatile("dsb\n isb" ::: "memory");
}
static void prio(uint32_t line, uint32_t p) { PROBE[P_PRIO] = (line << 8) | p; }
static void enable(uint32_t line) { PROBE[P_ENABLE] = line; }
static uint32_t sp_now(void) {
  uint32_t v;
  __asm volatile("mov %0, sp" : "=r"(v));
  return v;
}

void default_entry(void) {
  log_word(0xDEADu);
  for (;;) {
  }
}

static uint32_t case_no;
static volatile uint32_t level_entries;

void tick_entry(void) {
  ticks++;
  if (case_no == 1 && ticks == 2) {
    log_word(0x5100u); /* tick in */
    pend(LINE_A);      /* priority 0: taken inside the tick */
    log_word(0x5101u); /* tick out */
  }
}

void line_a_entry(void) {
  log_word(0xA000u | (case_no & 0xFFu));
  if (case_no == 4) {
    pend(LINE_C); /* same priority: waits, then tail-chains */
    log_word(0xA0FFu);
  }
  if (case_no == 5) {
    /* Uses the FPU inside the handler: the interrupted code's registers
     * must come back from the frame. */
    volatile float x = 3.0f;
    float y = x * x + 1.0f;
    __asm volatile("vmov.f32 s0, %0\n vmov.f32 s1, %0\n vmov.f32 s15, %0" ::"t"(y) : "s0", "s1", "s15");
    log_word((uint32_t)y);
  }
}
/* About 3 ms at 16 MHz, touching nothing but the stack. */
static void spin(void) {
  for (volatile uint32_t i = 0; i < 8000u; ++i) {
  }
}

void line_b_entry(void) {
  log_word(0xB000u | (case_no & 0xFFu));
  if (case_no == 15u) {
    pend(LINE_A); /* below B's priority: waits for B to return */
    spin();
  }
  /* Case 11: the first entry leaves the line asserted, the second drops it. */
  if (case_no == 11u && ++level_entries == 2u) PROBE[P_LEVEL] = 0;
}
void line_c_entry(void) { log_word(0xC000u | (case_no & 0xFFu)); }

/* Logs the stacked PC of the faulting instruction, then waits. */
__attribute__((naked)) void hardfault_entry(void) {
  __asm volatile(
      "ldr r0, [sp, #24]\n"
      "ldr r1, =0x40007C04\n"
      "str r0, [r1]\n"
      "1: b 1b\n");
}

/* Named as a board-layer operation, so that `fail` reaches it. */
__attribute__((noinline)) int HAL_IWDG_Refresh(void *h) {
  (void)h;
  log_word(0x9000u);
  return 0;
}

static float fp_case(void) {
  float a = 1.5f, b = 2.25f;
  float r;
  __asm volatile(
      "vmov.f32 s0, %1\n"
      "vmov.f32 s1, %2\n"
      "str %3, [%4]\n" /* raise line A while s0/s1 are live */
      "dsb\n isb\n nop\n nop\n nop\n"
      "vadd.f32 %0, s0, s1\n"
      : "=t"(r)
      : "t"(a), "t"(b), "r"(LINE_A), "r"(&PROBE[P_PEND])
      : "s0", "s1", "s15", "memory");
  return r;
}

__attribute__((noinline)) void fault_case(void) {
  __asm volatile(
      ".global fault_insn\n"
      "ldr r0, =0x30000000\n"
      ".thumb_func\n"
      "fault_insn:\n"
      "ldr r1, [r0]\n" ::: "r0", "r1", "memory");
}

/* A coprocessor instruction with the FPU not granted. */
__attribute__((noinline)) void nocp_case(void) {
  __asm volatile(
      ".global nocp_insn\n"
      ".thumb_func\n"
      "nocp_insn:\n"
      "vadd.f32 s0, s0, s0\n" ::: "s0", "memory");
}

/* Thumb code written to SRAM at run time. */
static uint16_t ram_code[2] __attribute__((aligned(4)));
static uint32_t run_ram_code(uint16_t first) {
  ram_code[0] = first;
  ram_code[1] = 0x4770u; /* bx lr */
  __asm volatile("dsb\n isb" ::: "memory");
  return ((uint32_t(*)(void))((uintptr_t)ram_code | 1u))();
}

void reset_entry(void) {
  if (PROBE[P_CASE] < 9u) *(volatile uint32_t *)0xE000ED88u |= 0xFu << 20; /* the FPU */
  for (uint32_t *s = &_sidata, *d = &_sdata; d < &_edata;) *d++ = *s++;
  for (uint32_t *d = &_sbss; d < &_ebss;) *d++ = 0;
  case_no = PROBE[P_CASE];
  log_word(data_word == 0x600DDA7Au ? 0x1u : 0x0u);
  const uint32_t sp0 = sp_now();
  switch (case_no) {
    case 1: /* a priority-0 line nests in the tick (priority 15) */
      prio(LINE_A, 0);
      enable(LINE_A);
      PROBE[P_TICK] = 15999u; /* 1 ms at 16 MHz, priority 15 */
      while (ticks < 3) {
      }
      break;
    case 2: /* equal priorities are taken in line order */
      prio(LINE_A, 5);
      prio(LINE_C, 5);
      enable(LINE_A);
      enable(LINE_C);
      __asm volatile("cpsid i");
      pend(LINE_C);
      pend(LINE_A);
      log_word(0x2000u);
      __asm volatile("cpsie i");
      log_word(0x2001u);
      break;
    case 3: /* PRIMASK masks; BASEPRI masks its level and below */
      prio(LINE_A, 5);
      prio(LINE_B, 2);
      enable(LINE_A);
      enable(LINE_B);
      __asm volatile("cpsid i");
      pend(LINE_A);
      log_word(0x3000u);
      __asm volatile("msr basepri, %0" ::"r"(5u << 4));
      __asm volatile("cpsie i");
      log_word(0x3001u); /* A at 5 still masked */
      pend(LINE_B);      /* 2 is above BASEPRI: taken at once */
      log_word(0x3002u);
      __asm volatile("msr basepri, %0" ::"r"(0u));
      log_word(0x3003u);
      break;
    case 4: /* tail-chaining, and the stack comes back */
      prio(LINE_A, 5);
      prio(LINE_C, 5);
      enable(LINE_A);
      enable(LINE_C);
      pend(LINE_A);
      log_word(0x4000u);
      break;
    case 5: /* FP frame across a handler that uses the FPU */
      prio(LINE_A, 5);
      enable(LINE_A);
      fp_result = fp_case();
      log_word((uint32_t)(fp_result * 100.0f));
      break;
    case 6: /* a fault is reported with its PC */
      fault_case();
      break;
    case 8: /* an operation made to fail, twice called */
      log_word(0x8000u + (uint32_t)HAL_IWDG_Refresh(0));
      log_word(0x8000u + (uint32_t)HAL_IWDG_Refresh(0));
      break;
    case 9: /* the FPU before CPACR grants it: NOCP, escalated */
      nocp_case();
      break;
    case 10: /* the same with UsageFault enabled */
      *(volatile uint32_t *)0xE000ED24u |= 1u << 18;
      nocp_case();
      break;
    case 11: /* a line held asserted through its handler's return comes back */
      prio(LINE_B, 5);
      enable(LINE_B);
      PROBE[P_LEVEL] = 1;
      __asm volatile("dsb\n isb" ::: "memory");
      log_word(0x1100u + level_entries);
      break;
    case 12: /* code run from SRAM, rewritten, run again: the new code runs */
      log_word(0xE000u + run_ram_code(0x2001u)); /* movs r0, #1 */
      log_word(0xE000u + run_ram_code(0x2002u)); /* movs r0, #2 */
      break;
    case 13: /* a line held back by PRIMASK for a while */
    case 14: /* the same by BASEPRI */
      prio(LINE_A, 5);
      enable(LINE_A);
      if (case_no == 13u) {
        __asm volatile("cpsid i");
      } else {
        __asm volatile("msr basepri, %0" ::"r"(5u << 4));
      }
      pend(LINE_A);
      log_word(0x1300u);
      spin();
      log_word(0x1301u);
      __asm volatile("cpsie i\n msr basepri, %0\n isb" ::"r"(0u));
      log_word(0x1302u);
      break;
    case 15: /* a line held back by the running handler's priority */
      prio(LINE_A, 5);
      prio(LINE_B, 2);
      enable(LINE_A);
      enable(LINE_B);
      log_word(0x1300u);
      pend(LINE_B);
      log_word(0x1302u);
      break;
    case 7: /* the tick every 200 cycles over a spinning main: the cost of an exception */
      PROBE[P_TICK] = 199u;
      for (;;) {
      }
    default:
      break;
  }
  log_word(sp_now() == sp0 ? 0x5Au : 0xBADu);
  PROBE[P_DONE] = 1;
  for (;;) {
  }
}
