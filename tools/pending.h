/* pending.h: library functions that are still being built on other branches. They are
 * declared weak so that the tool links before they exist; the commands that need them
 * report their absence at run time. This file goes away once the library is complete. */
#ifndef VORLIX_TOOL_PENDING_H
#define VORLIX_TOOL_PENDING_H

#pragma weak png_read_info
#pragma weak png_read_end
#pragma weak png_start_read_image
#pragma weak png_read_update_info
#pragma weak png_read_row
#pragma weak png_read_rows
#pragma weak png_read_image
#pragma weak png_set_expand
#pragma weak png_set_gray_to_rgb
#pragma weak png_set_background
#pragma weak png_set_strip_16
#pragma weak png_set_gamma
#pragma weak png_create_write_struct
#pragma weak png_write_init
#pragma weak png_write_destroy
#pragma weak png_destroy_write_struct
#pragma weak png_set_filter
#pragma weak png_set_compression_level
#pragma weak png_set_compression_mem_level
#pragma weak png_set_compression_strategy
#pragma weak png_set_compression_window_bits
#pragma weak png_set_compression_method
#pragma weak png_set_flush
#pragma weak png_write_flush
#pragma weak png_write_row
#pragma weak png_write_info
#pragma weak png_write_rows
#pragma weak png_write_image
#pragma weak png_write_end
#pragma weak png_convert_from_struct_tm
#pragma weak png_convert_from_time_t

static inline int pending_have_decoder(void) {
  return png_read_info && png_read_end && png_read_update_info && png_read_row &&
         png_set_expand && png_set_gray_to_rgb && png_set_strip_16;
}
static inline int pending_have_colour(void) { return png_set_background && png_set_gamma; }
static inline int pending_have_encoder(void) {
  return png_create_write_struct && png_destroy_write_struct && png_set_filter &&
         png_set_compression_level && png_set_compression_mem_level &&
         png_set_compression_strategy && png_set_compression_window_bits &&
         png_set_compression_method && png_set_flush && png_write_row && png_write_info &&
         png_write_image && png_write_end && png_convert_from_time_t;
}

#endif
