/* The core's faults, one case per run: what faults, in which handler, with
 * which status bits and address. Every fault handler logs its tag, CFSR,
 * HFSR, MMFAR, BFAR and the stacked PC, checks that CFSR clears by writing
 * its bits back, and ends the case. The probe block is the one of edges.c. */
#include <stdint.h>

#define PROBE ((volatile uint32_t *)0x40007C00u)
enum { P_CASE, P_LOG, P_PEND, P_DONE, P_PRIO, P_ENABLE, P_TICK, P_LEVEL };

#define REG(a) (*(volatile uint32_t *)(a))
#define CCR REG(0xE000ED14u)
#define SHPR1 REG(0xE000ED18u)
#define SHCSR REG(0xE000ED24u)
#define CFSR REG(0xE000ED28u)
#define HFSR REG(0xE000ED2Cu)
#define MMFAR REG(0xE000ED34u)
#define BFAR REG(0xE000ED38u)
#define CPACR REG(0xE000ED88u)
#define MPU_TYPE REG(0xE000ED90u)
#define MPU_CTRL REG(0xE000ED94u)

#define LINE_A 28u
#define LINE_C 30u

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
void reset_entry(void);
void hard_entry(void);
void mem_entry(void);
void bus_entry(void);
void usage_entry(void);
void line_a_entry(void);
void line_c_entry(void);
void other_entry(void);

__attribute__((section(".isr_vector"), used)) void (*const vectors[16 + 32])(void) = {
    (void (*)(void))0x10010000u, reset_entry, other_entry, hard_entry, mem_entry, bus_entry, usage_entry, 0, 0, 0, 0,
    other_entry, other_entry, 0, other_entry, other_entry, [16 + LINE_A] = line_a_entry, [16 + LINE_C] = line_c_entry};

static void log_word(uint32_t v) { PROBE[P_LOG] = v; }

/* Tag of the handler, the status registers, the faulting PC. */
static void report(uint32_t tag, const uint32_t *frame) {
  log_word(tag);
  const uint32_t cfsr = CFSR;
  log_word(cfsr);
  log_word(HFSR);
  log_word(MMFAR);
  log_word(BFAR);
  log_word(frame[6]);
  CFSR = cfsr;
  HFSR = HFSR;
  log_word(CFSR | HFSR); /* 0: write 1 to clear */
  PROBE[P_DONE] = 1;
  for (;;) {
  }
}
#define HANDLER(name, tag)                      \
  __attribute__((naked)) void name(void) {      \
    __asm volatile(                             \
        "tst lr, #4\n ite eq\n mrseq r1, msp\n" \
        " mrsne r1, psp\n"                      \
        " mov r0, %0\n b report_frame\n" ::"i"(tag)); \
  }
void report_frame(uint32_t tag, const uint32_t *frame) { report(tag, frame); }
HANDLER(hard_entry, 0xF3u)
HANDLER(mem_entry, 0xF4u)
HANDLER(bus_entry, 0xF5u)
HANDLER(usage_entry, 0xF6u)
void other_entry(void) {
  log_word(0xDEADu);
  for (;;) {
  }
}

static uint32_t case_no;
uint32_t bad_return;
static uint32_t buf[4] __attribute__((aligned(8))) = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
#define ODD ((uintptr_t)buf + 2u)

/* Each faulting instruction carries a label, so that the test knows its PC. */
#define AT(label, insn) ".global " label "\n .thumb_func\n" label ":\n " insn "\n"

__attribute__((noinline)) static void do_case(uint32_t n) {
  register uint32_t a __asm("r0") = ODD;
  register uint32_t z __asm("r3") = 0;
  switch (n) {
    case 1: /* LDRD needs word alignment whatever CCR says */
    case 2: /* the same with UsageFault enabled */
      __asm volatile(AT("f_ldrd", "ldrd r1, r2, [r0]") ::"r"(a) : "r1", "r2", "memory");
      break;
    case 3:
      __asm volatile(AT("f_strd", "strd r1, r2, [r0, #4]") ::"r"(a) : "r1", "r2", "memory");
      break;
    case 4:
      __asm volatile(AT("f_ldm", "ldm r0, {r1, r2}") ::"r"(a) : "r1", "r2", "memory");
      break;
    case 5:
      __asm volatile(AT("f_stmdb", "stmdb r0!, {r1, r2}") : "+r"(a) : : "r1", "r2", "memory");
      break;
    case 6:
      __asm volatile(AT("f_ldrex", "ldrex r1, [r0]") ::"r"(a) : "r1", "memory");
      break;
    case 7:
      __asm volatile("adds r0, #1\n" AT("f_ldrexh", "ldrexh r1, [r0]") : "+r"(a) : : "r1", "memory");
      break;
    case 8:
      __asm volatile(AT("f_strex", "strex r1, r2, [r0]") ::"r"(a) : "r1", "r2", "memory");
      break;
    case 9:
      CPACR |= 0xFu << 20;
      __asm volatile("dsb\n isb\n" AT("f_vldr", "vldr s0, [r0]") ::"r"(a) : "s0", "memory");
      break;
    case 10: { /* without the trap, unaligned LDR and LDRH run */
      const uint32_t w = *(volatile uint32_t *)ODD;
      const uint16_t h = *(volatile uint16_t *)(ODD + 1u);
      log_word(w);
      log_word(h);
      break;
    }
    case 11: /* UNALIGN_TRP: an unaligned LDR faults */
      CCR |= 1u << 3;
      __asm volatile("dsb\n isb" ::: "memory");
      __asm volatile(AT("f_ldr", "ldr r1, [r0]") ::"r"(a) : "r1", "memory");
      break;
    case 12: /* UNALIGN_TRP: an unaligned STRH faults; an aligned one does not */
      CCR |= 1u << 3;
      __asm volatile("dsb\n isb" ::: "memory");
      *(volatile uint16_t *)buf = 0x5555u;
      __asm volatile("adds r0, #1\n" AT("f_strh", "strh r1, [r0]") : "+r"(a) : : "r1", "memory");
      break;
    case 13: { /* without the trap, a divide by zero gives 0 */
      volatile uint32_t d = 0;
      log_word(100u / d);
      break;
    }
    case 14: /* DIV_0_TRP */
      CCR |= 1u << 4;
      __asm volatile("dsb\n isb" ::: "memory");
      __asm volatile(AT("f_udiv", "udiv r1, r0, r3") ::"r"(a), "r"(z) : "r1");
      break;
    case 15:
      CCR |= 1u << 4;
      __asm volatile("dsb\n isb" ::: "memory");
      __asm volatile(AT("f_sdiv", "sdiv r1, r0, r3") ::"r"(a), "r"(z) : "r1");
      break;
    case 16: /* a precise bus fault, BusFault enabled: BFAR holds the address */
      SHCSR |= 1u << 17;
      __asm volatile("ldr r0, =0x30000004\n" AT("f_bus", "ldr r1, [r0]") ::: "r0", "r1", "memory");
      break;
    case 17: /* UsageFault enabled but at a priority the code runs above: HardFault */
      SHCSR |= 1u << 18;
      SHPR1 = 8u << 20; /* UsageFault at 8 */
      __asm volatile("msr basepri, %0" ::"r"(4u << 4));
      __asm volatile(AT("f_esc", "ldrd r1, r2, [r0]") ::"r"(a) : "r1", "r2", "memory");
      break;
    case 18: /* the same fault at a priority it can take */
      SHCSR |= 1u << 18;
      SHPR1 = 8u << 20;
      __asm volatile("msr basepri, %0" ::"r"(9u << 4));
      __asm volatile(AT("f_noesc", "ldrd r1, r2, [r0]") ::"r"(a) : "r1", "r2", "memory");
      break;
    case 19: /* FAULTMASK holds a priority-0 line back; it clears on the handler's return */
      PROBE[P_PRIO] = (LINE_A << 8) | 0u;
      PROBE[P_ENABLE] = LINE_A;
      __asm volatile("cpsid f");
      PROBE[P_PEND] = LINE_A;
      __asm volatile("dsb\n isb\n nop" ::: "memory");
      log_word(0x1900u);
      __asm volatile("cpsie f\n isb" ::: "memory");
      log_word(0x1901u);
      break;
    case 20: /* a fault with FAULTMASK set cannot be taken: lockup */
      __asm volatile("cpsid f");
      __asm volatile(AT("f_locked", "ldrd r1, r2, [r0]") ::"r"(a) : "r1", "r2", "memory");
      break;
    case 21: /* the MPU: its type as the chip's, an enable refused */
      log_word(MPU_TYPE);
      MPU_CTRL = 1u;
      log_word(0x2100u);
      break;
    case 22: { /* SP's two low bits are always zero */
      uint32_t got;
      __asm volatile("mov r2, sp\n adds r1, r2, #2\n mov sp, r1\n mov %0, sp\n mov sp, r2" : "=r"(got) : : "r1", "r2");
      log_word(got & 3u);
      break;
    }
    case 23: /* a conditional LDRD that does not run does not fault */
      __asm volatile("cmp r0, r0\n it ne\n ldrdne r1, r2, [r0]" ::"r"(a) : "r1", "r2", "cc", "memory");
      break;
    case 24: /* nor a conditional divide by zero under DIV_0_TRP */
      CCR |= 1u << 4;
      __asm volatile("dsb\n isb\n cmp r3, #0\n it ne\n udivne r1, r0, r3" ::"r"(a), "r"(z) : "r1", "cc");
      break;
    case 25: /* FAULTMASK set in a handler is cleared by its return */
      PROBE[P_PRIO] = (LINE_A << 8) | 0u;
      PROBE[P_ENABLE] = LINE_A;
      PROBE[P_PEND] = LINE_A;
      __asm volatile("dsb\n isb\n nop" ::: "memory");
      break;
    case 26: /* a return to Handler mode with nothing to return to: INVPC */
    case 27: /* the same with UsageFault enabled */
      if (n == 27u) SHCSR |= 1u << 18;
      bad_return = 0xFFFFFFF1u;
      PROBE[P_ENABLE] = LINE_C;
      PROBE[P_PEND] = LINE_C;
      __asm volatile("dsb\n isb\n nop" ::: "memory");
      break;
    case 28: /* a return to Thread mode from a nested handler: INVPC */
      bad_return = 0xFFFFFFF9u;
      PROBE[P_PRIO] = (LINE_A << 8) | 8u;
      PROBE[P_PRIO] = (LINE_C << 8) | 0u;
      PROBE[P_ENABLE] = LINE_A;
      PROBE[P_ENABLE] = LINE_C;
      PROBE[P_PEND] = LINE_A;
      __asm volatile("dsb\n isb\n nop" ::: "memory");
      break;
    default:
      break;
  }
}

/* Returns with the EXC_RETURN the case chose. */
__attribute__((naked)) void line_c_entry(void) {
  __asm volatile("ldr r0, =bad_return\n ldr r0, [r0]\n bx r0\n .ltorg");
}

void line_a_entry(void) {
  uint32_t fm;
  __asm volatile("mrs %0, faultmask" : "=r"(fm));
  if (case_no == 28u) {
    PROBE[P_PEND] = LINE_C;
    __asm volatile("dsb\n isb\n nop" ::: "memory");
  }
  log_word(0xA000u | fm);
  if (case_no == 25u) __asm volatile("cpsid f");
}

void reset_entry(void) {
  for (uint32_t *s = &_sidata, *d = &_sdata; d < &_edata;) *d++ = *s++;
  for (uint32_t *d = &_sbss; d < &_ebss;) *d++ = 0;
  case_no = PROBE[P_CASE];
  if (case_no == 2u) SHCSR |= 1u << 18;
  do_case(case_no);
  if (case_no == 19u || case_no == 25u) {
    uint32_t fm;
    __asm volatile("mrs %0, faultmask" : "=r"(fm));
    log_word(0x1902u | fm);
  }
  log_word(0x600Du);
  PROBE[P_DONE] = 1;
  for (;;) {
  }
}
