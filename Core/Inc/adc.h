/*
 * Shares the ADC2 and DMA handles and the ADC2 set-up.
 */
#ifndef ADC_H
#define ADC_H
#include "main.h"
#ifdef __cplusplus
extern "C" {
#endif
extern ADC_HandleTypeDef hadc2;
extern DMA_HandleTypeDef hdma_adc2;
void MX_ADC2_Init(void);
#ifdef __cplusplus
}
#endif
#endif
