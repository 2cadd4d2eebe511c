/* The core's FP context across exceptions, one case per run: CONTROL.FPCA
 * as entry, return and tail-chain leave it, and lazy stacking (FPCCR,
 * FPCAR). Words are logged through the probe block of edges.c. */
#include <stdint.h>

#define PROBE ((volatile uint32_t *)0x40007C00u)
enum { P_CASE, P_LOG, P_PEND, P_DONE, P_PRIO, P_ENABLE };

#define REG(a) (*(volatile uint32_t *)(a))
#define CPACR REG(0xE000ED88u)
#define FPCCR REG(0xE000EF34u)
#define FPCAR REG(0xE000EF38u)

#define LINE_A 28u
#define LINE_B 29u
#define MARK 0xA5A5A5A5u
#define TWO 0x40000000u /* 2.0f */

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
void reset_entry(void);
void line_a_entry(void);
void line_b_entry(void);
void other_entry(void);

__attribute__((section(".isr_vector"), used)) void (*const vectors[16 + 32])(void) = {
    (void (*)(void))0x10010000u, reset_entry, other_entry, other_entry, other_entry, other_entry, other_entry, 0, 0,
    0, 0, other_entry, other_entry, 0, other_entry, other_entry, [16 + LINE_A] = line_a_entry,
    [16 + LINE_B] = line_b_entry};

static void log_word(uint32_t v) { PROBE[P_LOG] = v; }
static uint32_t control(void) {
  uint32_t c;
  __asm volatile("mrs %0, control" : "=r"(c));
  return c;
}
static uint32_t s0(void) {
  uint32_t v;
  __asm volatile("vmov %0, s0" : "=r"(v));
  return v;
}

static uint32_t case_no;

/* The handlers get their EXC_RETURN and the frame the core pushed. */
#define ENTRY(name, body)                                                    \
  __attribute__((naked)) void name(void) {                                   \
    __asm volatile("mov r0, lr\n mov r1, sp\n b " #body "\n");              \
  }
void line_a(uint32_t exc_return, const volatile uint32_t *frame) {
  log_word(0xA000u | (exc_return & 0xFFu));
  log_word(control() & 4u);
  if (case_no >= 3u) {
    log_word(FPCCR);
    log_word(FPCAR == (uint32_t)&frame[8] ? 1u : 0u);
    log_word(frame[8]);
  }
  if (case_no != 5u) __asm volatile("vmov.f32 s0, #1.0" ::: "s0");
  if (case_no == 3u || case_no == 4u) {
    log_word(frame[8]);
    log_word(FPCCR & 1u);
  }
}
void line_b(uint32_t exc_return, const volatile uint32_t *frame) {
  (void)frame;
  log_word(0xB000u | (exc_return & 0xFFu));
  log_word(control() & 4u);
}
ENTRY(line_a_entry, line_a)
ENTRY(line_b_entry, line_b)
void other_entry(void) {
  log_word(0xDEADu);
  for (;;) {
  }
}

/* Marks the stack below SP, where the next frame goes. */
static void mark_stack(void) {
  volatile uint32_t *sp;
  __asm volatile("mov %0, sp" : "=r"(sp));
  for (uint32_t i = 1; i <= 64u; ++i) sp[-(int32_t)i] = MARK;
}

static void pend(uint32_t line) {
  PROBE[P_PEND] = line;
  __asm volatile("dsb\n isb\n nop" ::: "memory");
}

void reset_entry(void) {
  for (uint32_t *s = &_sidata, *d = &_sdata; d < &_edata;) *d++ = *s++;
  for (uint32_t *d = &_sbss; d < &_ebss;) *d++ = 0;
  CPACR |= 0xFu << 20;
  __asm volatile("dsb\n isb" ::: "memory");
  case_no = PROBE[P_CASE];
  PROBE[P_ENABLE] = LINE_A;
  PROBE[P_ENABLE] = LINE_B;
  switch (case_no) {
    case 1: /* thread without FP state: a handler's FP use ends with its return */
      pend(LINE_A);
      log_word(control() & 4u);
      pend(LINE_A);
      break;
    case 2: /* the same through a tail-chain: the chained handler starts without */
      __asm volatile("cpsid i" ::: "memory");
      PROBE[P_PEND] = LINE_A;
      PROBE[P_PEND] = LINE_B;
      __asm volatile("cpsie i\n isb\n nop" ::: "memory");
      log_word(control() & 4u);
      break;
    case 4: /* lazy stacking off: the FP state is pushed at entry */
      FPCCR = 1u << 31;
      /* fall through */
    case 3: /* lazy stacking (the reset value): pushed on the handler's first FP use */
    case 5: /* a handler that uses no FP: nothing pushed, nothing restored */
      __asm volatile("vmov.f32 s0, #2.0" ::: "s0");
      mark_stack();
      pend(LINE_A);
      log_word(s0());
      log_word(control() & 4u);
      log_word(FPCCR);
      break;
    case 6: /* ASPEN cleared: FPCA would be software's alone */
      FPCCR = 1u << 30;
      log_word(0x6000u);
      break;
    default:
      break;
  }
  log_word(0x600Du);
  PROBE[P_DONE] = 1;
  for (;;) {
  }
}
