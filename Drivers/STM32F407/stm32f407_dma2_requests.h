/* STM32F407 DMA2 request mapping (reference manual, "DMA2 request mapping"):
 * the peripheral requests wired to each stream's eight channels, of which
 * the stream's CHSEL picks one. A request reaches only the streams and
 * channels listed for it; a stream set to any other channel never sees it,
 * and a request with no stream set for it waits unserved.
 * Chip facts, written once: the models route by it, and the tests check the
 * board's stream set-ups against it.
 * Left out, as the STM32F407 lacks them: CRYP and HASH (STM32F415/417 only),
 * SAI1 and SPI4 to SPI6 (STM32F42x/43x only). */
#ifndef STM32F407_DMA2_REQUESTS_H
#define STM32F407_DMA2_REQUESTS_H

#include <stdint.h>

namespace bhal {

enum class Dma2Request : uint8_t {
  Adc1,
  Adc2,
  Adc3,
  Dcmi,
  Sdio,
  Spi1Rx,
  Spi1Tx,
  Usart1Rx,
  Usart1Tx,
  Usart6Rx,
  Usart6Tx,
  Tim1Up,
  Tim1Trig,
  Tim1Com,
  Tim1Ch1,
  Tim1Ch2,
  Tim1Ch3,
  Tim1Ch4,
  Tim8Up,
  Tim8Trig,
  Tim8Com,
  Tim8Ch1,
  Tim8Ch2,
  Tim8Ch3,
  Tim8Ch4,
  Count
};
static_assert(static_cast<unsigned>(Dma2Request::Count) <= 32U, "one bit a request");

constexpr uint32_t dma2_bit(Dma2Request r) { return 1U << static_cast<unsigned>(r); }

/* Per stream, per channel: the requests that channel carries (several timer
 * events share some). */
constexpr uint32_t kDma2Requests[8][8] = {
    /* stream 0 */
    {dma2_bit(Dma2Request::Adc1), 0, dma2_bit(Dma2Request::Adc3), dma2_bit(Dma2Request::Spi1Rx), 0, 0,
     dma2_bit(Dma2Request::Tim1Trig), 0},
    /* stream 1 */
    {0, dma2_bit(Dma2Request::Dcmi), dma2_bit(Dma2Request::Adc3), 0, 0, dma2_bit(Dma2Request::Usart6Rx),
     dma2_bit(Dma2Request::Tim1Ch1), dma2_bit(Dma2Request::Tim8Up)},
    /* stream 2 */
    {dma2_bit(Dma2Request::Tim8Ch1) | dma2_bit(Dma2Request::Tim8Ch2) | dma2_bit(Dma2Request::Tim8Ch3),
     dma2_bit(Dma2Request::Adc2), 0, dma2_bit(Dma2Request::Spi1Rx), dma2_bit(Dma2Request::Usart1Rx),
     dma2_bit(Dma2Request::Usart6Rx), dma2_bit(Dma2Request::Tim1Ch2), dma2_bit(Dma2Request::Tim8Ch1)},
    /* stream 3 */
    {0, dma2_bit(Dma2Request::Adc2), 0, dma2_bit(Dma2Request::Spi1Tx), dma2_bit(Dma2Request::Sdio), 0,
     dma2_bit(Dma2Request::Tim1Ch1), dma2_bit(Dma2Request::Tim8Ch2)},
    /* stream 4 */
    {dma2_bit(Dma2Request::Adc1), 0, 0, 0, 0, 0,
     dma2_bit(Dma2Request::Tim1Ch4) | dma2_bit(Dma2Request::Tim1Trig) | dma2_bit(Dma2Request::Tim1Com),
     dma2_bit(Dma2Request::Tim8Ch3)},
    /* stream 5 */
    {0, 0, 0, dma2_bit(Dma2Request::Spi1Tx), dma2_bit(Dma2Request::Usart1Rx), 0, dma2_bit(Dma2Request::Tim1Up),
     0},
    /* stream 6 */
    {dma2_bit(Dma2Request::Tim1Ch1) | dma2_bit(Dma2Request::Tim1Ch2) | dma2_bit(Dma2Request::Tim1Ch3), 0, 0, 0,
     dma2_bit(Dma2Request::Sdio), dma2_bit(Dma2Request::Usart6Tx), dma2_bit(Dma2Request::Tim1Ch3), 0},
    /* stream 7 */
    {0, dma2_bit(Dma2Request::Dcmi), 0, 0, dma2_bit(Dma2Request::Usart1Tx), dma2_bit(Dma2Request::Usart6Tx), 0,
     dma2_bit(Dma2Request::Tim8Ch4) | dma2_bit(Dma2Request::Tim8Trig) | dma2_bit(Dma2Request::Tim8Com)},
};

/* Whether stream `stream` set to channel `channel` receives request r. */
constexpr bool dma2_routes(Dma2Request r, unsigned stream, unsigned channel) {
  return stream < 8U && channel < 8U && (kDma2Requests[stream][channel] & dma2_bit(r)) != 0U;
}

/* The channel on which stream `stream` receives request r; 8 when none does. */
constexpr unsigned dma2_channel(Dma2Request r, unsigned stream) {
  unsigned c = 0;
  while (c < 8U && !dma2_routes(r, stream, c)) ++c;
  return c;
}

}  // namespace bhal

#endif
