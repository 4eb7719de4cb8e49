/* Small checks shared by the acknowledgement handlers. */
#ifndef CORVELANE_HANDLE_ACK_COMMON_H
#define CORVELANE_HANDLE_ACK_COMMON_H

#include <stdint.h>

/* Reason codes a PUBACK or PUBREC may carry. */
inline bool ack__puback_reason_allowed(uint8_t reason)
{
	switch(reason) {
		case 0x00: /* success */
		case 0x10: /* no matching subscribers */
		case 0x80: /* unspecified error */
		case 0x83: /* implementation specific error */
		case 0x87: /* not authorized */
		case 0x90: /* topic name invalid */
		case 0x91: /* packet identifier in use */
		case 0x97: /* quota exceeded */
		case 0x99: /* payload format invalid */
			return true;
		default:
			return false;
	}
}

/* Reason codes a PUBREL or PUBCOMP may carry. */
inline bool ack__pubcomp_reason_allowed(uint8_t reason)
{
	return reason == 0x00 || reason == 0x92; /* success, packet identifier not found */
}

#endif
